// The time source of an endpoint and everything under it: the monotonic clock in programs, a
// virtual clock in tests that run endpoints over an in-memory link. Times are nanoseconds on
// one monotonic scale, ngtcp2's time base.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace mesh {

// A one-shot wake-up on one executor. Used only from that executor.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Runs `fn` on the executor once the clock has reached `at`, in place of any wake-up armed
  // before (whose function then never runs).
  virtual void arm(std::uint64_t at, std::function<void()> fn) = 0;
  // The armed function, if any, never runs.
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Now, in nanoseconds. Any thread.
  virtual std::uint64_t now() const = 0;
  // An alarm whose functions run on `executor`. Any thread.
  virtual std::unique_ptr<Alarm> make_alarm(asio::any_io_executor executor) = 0;
};

// The monotonic clock, with alarms on asio's steady timers. One instance serves everyone.
std::shared_ptr<Clock> steady_clock();

}  // namespace mesh
