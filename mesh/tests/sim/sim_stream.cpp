// The in-memory stream: one pipe per direction, deliveries scheduled on the virtual clock.
#include "sim/sim_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "util/async_condition.h"

namespace mesh::sim {

// One direction of a stream, shared by the writing end's out_ and the reading end's in_;
// deliveries already scheduled also hold it, so it outlives both ends.
struct SimStreamEnd::Pipe {
  AsyncCondition cond;
  // Guarded by cond.mutex().
  std::vector<std::uint8_t> arrived;  // not yet read
  bool eof = false;                   // the writer closed and all it wrote has arrived
  bool reader_closed = false;
  bool writer_closed = false;
  std::uint64_t last_arrival = 0;  // deliveries stay in order
};

SimStreamEnd::SimStreamEnd(std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
                           std::chrono::nanoseconds delay, std::shared_ptr<Pipe> in,
                           std::shared_ptr<Pipe> out)
    : clock_(std::move(clock)),
      executor_(std::move(executor)),
      delay_(delay),
      in_(std::move(in)),
      out_(std::move(out)) {}

SimStreamEnd::~SimStreamEnd() { close(); }

asio::awaitable<Result<std::size_t>> SimStreamEnd::read_some(std::span<std::uint8_t> out) {
  // A local copy of in_ keeps the pipe alive across the wait.
  auto pipe = in_;
  co_await pipe->cond.async_wait(
      [p = pipe.get()] { return !p->arrived.empty() || p->eof || p->reader_closed; },
      asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(pipe->cond.mutex());
  // Checked first: a read on an end closed during the wait fails even if bytes came in.
  if (pipe->reader_closed) co_return std::error_code(asio::error::operation_aborted);
  // Woken by eof with nothing left to read; bytes that arrived before eof are returned first.
  if (pipe->arrived.empty()) co_return std::error_code(asio::error::eof);
  // With 10 bytes waiting and a 4-byte buffer, this returns 4 and leaves 6 for the next read.
  const std::size_t n = std::min(out.size(), pipe->arrived.size());
  std::memcpy(out.data(), pipe->arrived.data(), n);
  pipe->arrived.erase(pipe->arrived.begin(),
                      pipe->arrived.begin() + static_cast<std::ptrdiff_t>(n));
  co_return n;
}

void SimStreamEnd::write(std::span<const std::uint8_t> bytes) {
  std::uint64_t at = 0;
  {
    std::lock_guard lock(out_->cond.mutex());
    if (out_->writer_closed || out_->reader_closed || bytes.empty()) return;
    // The max with last_arrival keeps each delivery no earlier than the one before it, so bytes
    // arrive in write order.
    at = std::max(clock_->now() + static_cast<std::uint64_t>(delay_.count()), out_->last_arrival);
    out_->last_arrival = at;
  }
  // Scheduled outside the lock; the bytes are copied because the caller's span need not outlive
  // this call.
  clock_->schedule(at, executor_,
                   [pipe = out_, data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
                     std::lock_guard lock(pipe->cond.mutex());
                     // A reader that closed after the write was scheduled gets nothing.
                     if (pipe->reader_closed) return;
                     pipe->arrived.insert(pipe->arrived.end(), data.begin(), data.end());
                     pipe->cond.notify_all();
                   });
}

// Also run by the destructor: the read side is closed again harmlessly, and the writer_closed
// check stops a second eof being scheduled.
void SimStreamEnd::close() {
  {
    std::lock_guard lock(in_->cond.mutex());
    in_->reader_closed = true;
    in_->arrived.clear();
    in_->cond.notify_all();
  }
  std::uint64_t at = 0;
  {
    std::lock_guard lock(out_->cond.mutex());
    if (out_->writer_closed) return;
    out_->writer_closed = true;
    // No earlier than the last delivery, and scheduled after it, so eof reaches the reader only
    // once every byte written before it has arrived.
    at = std::max(clock_->now() + static_cast<std::uint64_t>(delay_.count()), out_->last_arrival);
  }
  clock_->schedule(at, executor_, [pipe = out_] {
    std::lock_guard lock(pipe->cond.mutex());
    pipe->eof = true;
    pipe->cond.notify_all();
  });
}

std::pair<std::unique_ptr<SimStreamEnd>, std::unique_ptr<SimStreamEnd>> make_sim_stream(
    std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
    std::chrono::nanoseconds delay) {
  auto ab = std::make_shared<SimStreamEnd::Pipe>();
  auto ba = std::make_shared<SimStreamEnd::Pipe>();
  // End a writes into pipe ab and reads from ba; end b does the reverse.
  auto a = std::make_unique<SimStreamEnd>(clock, executor, delay, ba, ab);
  auto b = std::make_unique<SimStreamEnd>(std::move(clock), std::move(executor), delay, ab, ba);
  return {std::move(a), std::move(b)};
}

}  // namespace mesh::sim
