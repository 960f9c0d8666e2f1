// A versioned log of published entries that watchers on any thread or io_context follow: the
// writer publishes and ends under mutex(), a watcher keeps the sequence number of the last
// entry it saw and waits for the one after it. Only the newest `kept` entries are kept.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "util/async_condition.h"

namespace mesh {

// What a watcher finds after the entry it last saw.
template <typename T>
struct WatchStep {
  enum class Kind {
    kEntry,   // `entry` is the next entry
    kMissed,  // entries were dropped before the watcher took them; the kept ones follow
    kEnd,     // the log ended with nothing after the watcher's entry, or the wait was cancelled
  };
  Kind kind = Kind::kEnd;
  std::optional<T> entry;  // set for kEntry only
};

template <typename T>
class WatchLog {
 public:
  // Requires: kept >= 1.
  explicit WatchLog(std::size_t kept) : kept_(kept) { assert(kept_ >= 1); }

  // Guards the log, and any state its owner keeps beside it.
  std::mutex& mutex() { return cond_.mutex(); }

  // Appends `entry` as the newest, dropping the oldest beyond the kept count, and wakes the
  // watchers. Requires: mutex() held.
  void publish_locked(T entry) {
    entries_.push_back(std::move(entry));
    ++last_seq_;
    if (entries_.size() > kept_) entries_.pop_front();
    cond_.notify_all();
  }

  // No entry follows; waiting watchers wake. Requires: mutex() held.
  void end_locked() {
    ended_ = true;
    cond_.notify_all();
  }

  // The sequence number of the newest entry (0 before the first): where a watcher that starts
  // now begins. Requires: mutex() held.
  [[nodiscard]] std::uint64_t last_seq_locked() const { return last_seq_; }

  // Requires: mutex() held, and at least one entry published.
  [[nodiscard]] const T& latest_locked() const { return entries_.back(); }

  // Waits for the entry after `*seen` and moves `*seen` past it. A watcher that fell behind gets
  // kMissed once, with `*seen` moved to just before the oldest kept entry, so the kept entries
  // follow in order. Entries still kept are given after the end; kEnd then. A cancelled wait
  // gives kEnd and leaves `*seen`. `seen` must outlive the wait, as the watch owning it does.
  static asio::awaitable<WatchStep<T>> next_entry(std::shared_ptr<WatchLog> log,
                                                  std::uint64_t* seen) {
    const std::error_code ec = co_await wait_after(log, *seen);
    std::lock_guard lock(log->mutex());
    if (ec || log->last_seq_ == *seen) co_return WatchStep<T>{};
    const std::uint64_t oldest = log->last_seq_ - log->entries_.size() + 1;
    if (*seen + 1 < oldest) {
      *seen = oldest - 1;
      co_return WatchStep<T>{WatchStep<T>::Kind::kMissed, std::nullopt};
    }
    ++*seen;
    co_return WatchStep<T>{WatchStep<T>::Kind::kEntry,
                           log->entries_[static_cast<std::size_t>(*seen - oldest)]};
  }

  // Waits for an entry newer than `*seen` and gives the newest, moving `*seen` to it: a watcher
  // that fell behind skips to the latest value. None once the log ended (even with newer
  // entries) or when the wait was cancelled. `seen` must outlive the wait.
  static asio::awaitable<std::optional<T>> next_latest(std::shared_ptr<WatchLog> log,
                                                       std::uint64_t* seen) {
    const std::error_code ec = co_await wait_after(log, *seen);
    std::lock_guard lock(log->mutex());
    if (ec || log->ended_) co_return std::nullopt;
    *seen = log->last_seq_;
    co_return log->entries_.back();
  }

 private:
  // Waits until an entry follows `from` or the log ended; an error when cancelled.
  static asio::awaitable<std::error_code> wait_after(std::shared_ptr<WatchLog> log,
                                                     std::uint64_t from) {
    auto [ec] = co_await log->cond_.async_wait(
        [p = log.get(), from] { return p->ended_ || p->last_seq_ != from; },
        asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  const std::size_t kept_;
  AsyncCondition cond_;
  std::deque<T> entries_;       // guarded by mutex(); the newest at the back
  std::uint64_t last_seq_ = 0;  // guarded by mutex(); the sequence number of entries_.back()
  bool ended_ = false;          // guarded by mutex()
};

}  // namespace mesh
