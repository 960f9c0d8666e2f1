// Virtual time for tests that run endpoints over an in-memory link: a clock whose alarms fire
// only when the driver moves time on, and the driver that runs an io_context on the test's one
// thread (everything that is ready, then time to the next thing scheduled). Minutes of
// virtual time take as long as the work done in them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "util/clock.h"

namespace mesh::sim {

class VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
 public:
  // Where time starts: away from zero, like a monotonic clock.
  static constexpr std::uint64_t kStart = 1'000'000'000;

  std::uint64_t now() const override { return now_.load(); }
  std::unique_ptr<Alarm> make_alarm(asio::any_io_executor executor) override;

  // A place in the schedule, for cancel().
  using Ticket = std::pair<std::uint64_t, std::uint64_t>;  // time, then order of scheduling
  // Posts `fn` to `executor` once time reaches `at`. Any thread.
  Ticket schedule(std::uint64_t at, asio::any_io_executor executor, std::function<void()> fn);
  void cancel(const Ticket& ticket);

  // The time of the earliest scheduled function, if any.
  std::optional<std::uint64_t> next_due() const;
  // Moves time on to `at` (never back) and posts every function due by then, by time and then
  // in the order they were scheduled.
  void advance_to(std::uint64_t at);
  // Drops every scheduled function unrun, as a destroyed io_context drops its handlers: they
  // may hold what holds the clock.
  void drop_all();

 private:
  struct Entry {
    asio::any_io_executor executor;
    std::function<void()> fn;
  };
  std::atomic<std::uint64_t> now_{kStart};
  mutable std::mutex mu_;
  std::uint64_t next_order_ = 0;      // guarded by mu_
  std::map<Ticket, Entry> schedule_;  // guarded by mu_
};

// Runs an io_context on the calling thread in virtual time.
class VirtualTimeDriver {
 public:
  VirtualTimeDriver() : clock_(std::make_shared<VirtualClock>()) {}
  ~VirtualTimeDriver() { clock_->drop_all(); }
  VirtualTimeDriver(const VirtualTimeDriver&) = delete;
  VirtualTimeDriver& operator=(const VirtualTimeDriver&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  const std::shared_ptr<VirtualClock>& clock() const { return clock_; }
  std::chrono::nanoseconds elapsed() const {
    return std::chrono::nanoseconds(clock_->now() - VirtualClock::kStart);
  }

  // Runs handlers until `done()` holds, moving virtual time on whenever nothing is ready; false
  // when `limit` of virtual time passes first or nothing is left to happen.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);
  // Runs handlers and moves time on by exactly `span`.
  void run_for(std::chrono::nanoseconds span);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<VirtualClock> clock_;
};

}  // namespace mesh::sim
