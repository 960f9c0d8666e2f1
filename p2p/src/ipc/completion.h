// One-shot completion of a waiting coroutine, type-erased: how the blocking threads, the stdin
// reader and the frame queue resume a coroutine on its own executor. Internal to ipc/; a
// completion may be completed from any thread, once.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::internal {

// Completes with a value by posting the handler to its own executor, never inline, so that no
// lock of ours is held while the waiter resumes. Keeps that executor's work count up while it
// waits.
template <typename T>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(T value) = 0;
};
template <typename T>
using CompletionPtr = std::unique_ptr<Completion<T>>;

template <typename T, typename Handler>
class HandlerCompletion final : public Completion<T> {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(T value) override {
    auto work = work_;
    asio::post(work, [handler = std::move(handler_), value = std::move(value)]() mutable {
      // Runs on the waiter's executor, where its cancellation slot is used.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(value));
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Suspends the coroutine and calls start(completion, cancellation slot); resumes with the
// value that the completion is given.
template <typename T, typename Start>
auto wait_for_completion(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        CompletionPtr<T> completion(
            new HandlerCompletion<T, decltype(handler)>(std::move(handler)));
        start(std::move(completion), slot);
      },
      asio::use_awaitable);
}

}  // namespace p2p::internal
