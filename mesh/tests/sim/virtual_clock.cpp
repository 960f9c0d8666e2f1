// The virtual clock's schedule and the driver that moves it on.
#include "sim/virtual_clock.h"

#include <algorithm>
#include <vector>

#include <asio/post.hpp>

namespace mesh::sim {
namespace {

class VirtualAlarm final : public Alarm {
 public:
  VirtualAlarm(std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor)
      : clock_(std::move(clock)),
        executor_(std::move(executor)),
        gen_(std::make_shared<std::uint64_t>(0)) {}
  ~VirtualAlarm() override { cancel(); }

  void arm(std::uint64_t at, std::function<void()> fn) override {
    cancel();
    // A function already handed to the executor when the alarm is cancelled or armed again
    // finds its generation stale and does not run, as with the steady clock's alarms.
    ticket_ = clock_->schedule(at, executor_, [gen = gen_, mine = *gen_, fn = std::move(fn)] {
      if (*gen == mine) fn();
    });
  }
  void cancel() override {
    ++*gen_;
    if (ticket_) clock_->cancel(*ticket_);
    ticket_.reset();
  }

 private:
  const std::shared_ptr<VirtualClock> clock_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<std::uint64_t> gen_;  // used on the executor only
  std::optional<VirtualClock::Ticket> ticket_;
};

}  // namespace

std::unique_ptr<Alarm> VirtualClock::make_alarm(asio::any_io_executor executor) {
  return std::make_unique<VirtualAlarm>(shared_from_this(), std::move(executor));
}

VirtualClock::Ticket VirtualClock::schedule(std::uint64_t at, asio::any_io_executor executor,
                                            std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Ticket t{std::max(at, now_.load()), next_order_++};
  schedule_.emplace(t, Entry{std::move(executor), std::move(fn)});
  return t;
}

void VirtualClock::cancel(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  schedule_.erase(ticket);
}

std::optional<std::uint64_t> VirtualClock::next_due() const {
  std::lock_guard lock(mu_);
  if (schedule_.empty()) return std::nullopt;
  return schedule_.begin()->first.first;
}

void VirtualClock::advance_to(std::uint64_t at) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mu_);
    if (at > now_.load()) now_.store(at);
    while (!schedule_.empty() && schedule_.begin()->first.first <= now_.load()) {
      due.push_back(std::move(schedule_.begin()->second));
      schedule_.erase(schedule_.begin());
    }
  }
  // Posted outside the lock: a function may schedule again.
  for (auto& e : due) asio::post(e.executor, std::move(e.fn));
}

void VirtualClock::drop_all() {
  std::map<Ticket, Entry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(schedule_);
  }
  // Destroyed outside the lock: what they hold may cancel alarms on the way out.
}

bool VirtualTimeDriver::run_until(const std::function<bool()>& done,
                                  std::chrono::nanoseconds limit) {
  const std::uint64_t deadline = clock_->now() + static_cast<std::uint64_t>(limit.count());
  for (;;) {
    io_.poll();
    if (done()) return true;
    const auto next = clock_->next_due();
    if (!next || *next > deadline) return false;
    clock_->advance_to(*next);
  }
}

void VirtualTimeDriver::run_for(std::chrono::nanoseconds span) {
  const std::uint64_t until = clock_->now() + static_cast<std::uint64_t>(span.count());
  (void)run_until([] { return false; }, span);
  // Nothing more is due before `until`: the rest of the span passes idle.
  clock_->advance_to(until);
  io_.poll();
}

}  // namespace mesh::sim
