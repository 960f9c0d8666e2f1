// DoneSignal: a flag and the callbacks of its waiters under a mutex (a leaf lock).
#include "ipc/done_signal.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {

struct DoneSignal::State {
  mutable std::mutex mu;
  bool fired = false;                          // guarded by mu
  std::vector<std::function<void()>> on_fire;  // guarded by mu
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
    callbacks.swap(state_->on_fire);
  }
  for (auto& c : callbacks) c();
}

bool DoneSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

asio::awaitable<bool> DoneSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) co_return true;
    // Only a weak reference goes to the firing thread: the timer must be destroyed on its
    // executor's side, never by a blocking thread that may still be unwinding after the
    // timer's io_context is gone.
    state_->on_fire.push_back([weak = std::weak_ptr(timer), executor] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  // On a multi-threaded executor the cancel could run before the wait starts; the wait then
  // lasts the full timeout, and the result is still right.
  (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return fired();
}

}  // namespace p2p
