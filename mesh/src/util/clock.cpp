// The monotonic clock and its alarms on asio's steady timers.
#include "util/clock.h"

#include <chrono>
#include <system_error>

#include <asio/steady_timer.hpp>

namespace mesh {
namespace {

class SteadyAlarm final : public Alarm {
 public:
  explicit SteadyAlarm(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}
  ~SteadyAlarm() override { cancel(); }

  void arm(std::uint64_t at, std::function<void()> fn) override {
    const std::uint64_t gen = ++state_->gen;
    state_->timer.expires_at(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    // The wait holds the state, not the alarm: a cancelled or replaced wait completes after
    // the alarm may be gone, and must find its generation stale.
    state_->timer.async_wait([state = state_, gen, fn = std::move(fn)](std::error_code ec) {
      if (ec || gen != state->gen) return;
      fn();
    });
  }

  void cancel() override {
    ++state_->gen;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::uint64_t gen = 0;
  };
  std::shared_ptr<State> state_;
};

class SteadyClock final : public Clock {
 public:
  std::uint64_t now() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::unique_ptr<Alarm> make_alarm(asio::any_io_executor executor) override {
    return std::make_unique<SteadyAlarm>(std::move(executor));
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace mesh
