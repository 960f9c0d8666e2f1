// DoneSignal: how one task tells others that it has ended (the stdout writer, the stdin reader's
// loop, endpoint closes at shutdown). Fired from any thread; waited for on any executor.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace p2p {

// Lets one task tell others that it has ended. Copies share the state. Thread-safe.
class DoneSignal {
 public:
  DoneSignal();
  void fire();
  [[nodiscard]] bool fired() const;
  // Waits until fired or until `timeout` has passed; returns whether it fired. Not cancellable.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p
