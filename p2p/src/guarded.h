// Guarded<T>: the one lock-holder shape of the sidecar. A value lives with its mutex and is
// reachable only through a scoped lock; the lock order it takes part in is written at the top of
// node/node.h. Safe on any thread; never hold a lock across a co_await.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace p2p {

// Access to a guarded value for as long as it lives: `auto t = guarded.lock(); t->field ...`.
template <typename Lock, typename V>
class GuardedAccess {
 public:
  V* operator->() const { return value_; }
  V& operator*() const { return *value_; }

 private:
  template <typename, typename>
  friend class Guarded;
  GuardedAccess(typename Lock::mutex_type& mu, V* value) : lock_(mu), value_(value) {}
  Lock lock_;
  V* value_;
};

// A value of type T behind a Mutex (std::mutex, or std::shared_mutex for many readers).
template <typename T, typename Mutex = std::mutex>
class Guarded {
  // Readers share a std::shared_mutex; with a plain mutex a reader holds it alone.
  using ReadLock = std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>,
                                      std::shared_lock<Mutex>, std::unique_lock<Mutex>>;

 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access, to read and write.
  [[nodiscard]] GuardedAccess<std::unique_lock<Mutex>, T> lock() { return {mu_, &value_}; }
  // Read-only access, shared with other readers when Mutex is a std::shared_mutex.
  [[nodiscard]] GuardedAccess<ReadLock, const T> read() const { return {mu_, &value_}; }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace p2p
