// A mutex plus coroutine waiters: the library's one way for a caller on any thread or
// io_context to wait for state that another strand changes. No lock is held across a wait:
// a waiter's readiness is checked under the mutex, and its completion is deferred to the
// waiter's own executor. Waits support per-operation cancellation (for example a deadline
// raced against them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/prefer.hpp>

namespace mesh {

class AsyncCondition {
 public:
  AsyncCondition() : state_(std::make_shared<State>()) {}
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;
  ~AsyncCondition() {
    std::lock_guard lock(state_->mu);
    abort_all_locked();
  }

  // Guards the state the waiters wait for.
  std::mutex& mutex() { return state_->mu; }

  // Completes with no error once `ready()` is true (checked under mutex() now and at every
  // notify_all()), with asio::error::operation_aborted when cancelled or when the condition
  // is destroyed first. Signature void(std::error_code).
  //
  // `ready` must be trivially destructible (capture pointers and plain values only): g++ 12
  // destroys a lambda written inside a co_await expression twice, which is harmless only then.
  template <typename Ready, typename CompletionToken>
  auto async_wait(Ready ready, CompletionToken&& token) {
    static_assert(std::is_trivially_destructible_v<Ready>,
                  "capture only pointers and plain values in a wait predicate");
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler, std::function<bool()> ready) {
          using Handler = decltype(handler);
          std::unique_lock lock(state->mu);
          if (ready()) {
            lock.unlock();
            Waiter<Handler>(std::move(handler), nullptr).complete(std::error_code());
            return;
          }
          const std::uint64_t id = state->next_id++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(std::weak_ptr<State>(state), id);
          }
          state->waiters.emplace(
              id, std::make_unique<Waiter<Handler>>(std::move(handler), std::move(ready)));
        },
        token, std::function<bool()>(ready));
  }

  // Completes every waiter whose readiness now holds. Requires: mutex() held.
  void notify_all() {
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      if (it->second->ready()) {
        it->second->complete(std::error_code());
        it = state_->waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct WaiterBase {
    explicit WaiterBase(std::function<bool()> r) : ready(std::move(r)) {}
    virtual ~WaiterBase() = default;
    virtual void complete(std::error_code ec) = 0;
    std::function<bool()> ready;
  };

  template <typename Handler>
  struct Waiter final : WaiterBase {
    Waiter(Handler&& h, std::function<bool()> r)
        : WaiterBase(std::move(r)),
          work(asio::prefer(asio::get_associated_executor(h),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    // Deferred, not posted: on a thread that runs the waiter's io_context the completion is
    // queued as a continuation of the notifier's handler and runs after it on the same
    // thread, instead of waking another thread for it (a wake-up per notified wait). It never
    // runs inside notify_all(). Elsewhere (another io_context, a plain thread) it is a post.
    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
    Handler handler;
  };

  struct State {
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::unique_ptr<WaiterBase>> waiters;
  };

  // Left installed in the slot after completion; it then finds no waiter and does nothing.
  struct CancelHandler {
    CancelHandler(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto s = state.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      auto it = s->waiters.find(id);
      if (it == s->waiters.end()) return;
      it->second->complete(asio::error::operation_aborted);
      s->waiters.erase(it);
    }
    std::weak_ptr<State> state;
    std::uint64_t id;
  };

  void abort_all_locked() {
    for (auto& [id, w] : state_->waiters) w->complete(asio::error::operation_aborted);
    state_->waiters.clear();
  }

  std::shared_ptr<State> state_;
};

}  // namespace mesh
