// An in-memory byte stream between two ends in virtual time: what one end writes reaches the
// other after a one-way delay, in order, like a TCP connection without loss. Closing an end
// ends its reads at once and the other end's reads (with asio::error::eof) once what was
// written before has arrived. Used on the driver's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/result.h"
#include "sim/virtual_clock.h"

namespace mesh::sim {

class SimStreamEnd {
 public:
  struct Pipe;  // one direction

  SimStreamEnd(std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
               std::chrono::nanoseconds delay, std::shared_ptr<Pipe> in,
               std::shared_ptr<Pipe> out);
  ~SimStreamEnd();
  SimStreamEnd(const SimStreamEnd&) = delete;
  SimStreamEnd& operator=(const SimStreamEnd&) = delete;

  // Some bytes that have arrived (at least one); asio::error::eof once the other end has
  // closed and everything it wrote has been read, operation_aborted once this end is closed.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Sends `bytes`, which arrive after the delay; dropped once either end is closed.
  void write(std::span<const std::uint8_t> bytes);
  void close();

 private:
  const std::shared_ptr<VirtualClock> clock_;
  const asio::any_io_executor executor_;
  const std::chrono::nanoseconds delay_;
  const std::shared_ptr<Pipe> in_;
  const std::shared_ptr<Pipe> out_;
};

// Two connected ends whose functions run on `executor`.
std::pair<std::unique_ptr<SimStreamEnd>, std::unique_ptr<SimStreamEnd>> make_sim_stream(
    std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
    std::chrono::nanoseconds delay);

}  // namespace mesh::sim
