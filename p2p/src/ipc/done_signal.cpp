// DoneSignal: a flag and its waiters under a mutex (a leaf lock). A waiter is settled once, by
// whichever of fire() and its timer takes it from the list first.
#include "ipc/done_signal.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "ipc/completion.h"

namespace p2p {

using internal::CompletionPtr;

struct DoneSignal::State {
  mutable std::mutex mu;
  bool fired = false;                                               // guarded by mu
  std::uint64_t waiters_started = 0;                                // guarded by mu
  std::vector<std::pair<std::uint64_t, CompletionPtr<bool>>> waiters;  // guarded by mu
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::fire() {
  std::vector<std::pair<std::uint64_t, CompletionPtr<bool>>> waiters;
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
    waiters.swap(state_->waiters);
  }
  for (auto& [number, waiter] : waiters) waiter->complete(true);
}

bool DoneSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

namespace {

// Settles waiter `number` as timed out unless fire() has settled it first.
void time_out(DoneSignal::State& s, std::uint64_t number) {
  CompletionPtr<bool> waiter;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
      if (it->first == number) {
        waiter = std::move(it->second);
        s.waiters.erase(it);
        break;
      }
    }
  }
  if (waiter) waiter->complete(false);
}

// Waits until fired (true) or until `timer` expires (false). A plain function: g++ 12
// mishandles lambdas that are temporaries of a co_await expression inside a coroutine.
asio::awaitable<bool> wait_for_fire(std::shared_ptr<DoneSignal::State> s,
                                    asio::steady_timer* timer) {
  return internal::wait_for_completion<bool>(
      [s, timer](CompletionPtr<bool> done, asio::cancellation_slot) {
        std::unique_lock lock(s->mu);
        if (s->fired) {
          lock.unlock();
          done->complete(true);
          return;
        }
        const std::uint64_t number = ++s->waiters_started;
        s->waiters.emplace_back(number, std::move(done));
        // Under the lock: fire() cannot resume the waiter (which then destroys the timer)
        // before the timer's wait has started.
        timer->async_wait([s, number](const asio::error_code& ec) {
          if (!ec) time_out(*s, number);
        });
      });
}

}  // namespace

asio::awaitable<bool> DoneSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::shared_ptr<State> s = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  const bool fired = co_await wait_for_fire(s, &timer);
  timer.cancel();
  co_return fired;
}

}  // namespace p2p
