// Races a task against a deadline on the waiting coroutine's executor: the set-up tasks of
// incoming connections and dials use it to bound a handshake. When the deadline wins, the task's
// coroutine is cancelled and destroyed, dropping whatever it owned (an unfinished handshake is
// then abandoned by the library).
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {

// The task's result, or none when `limit` passed first. T must not be a std::variant (the
// operator's result flattens variants).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<T, std::monostate> raced =
      co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

}  // namespace p2p
