// WatchLog: interleavings of publishing, ending and watching, run step by step on one
// io_context, plus a watcher on its own thread to check where its waits complete.
#include "util/watch.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace mesh {
namespace {

constexpr std::size_t kKept = 3;

asio::awaitable<std::string> next_entry_text(std::shared_ptr<WatchLog<int>> log,
                                             std::uint64_t* seen) {
  auto step = co_await WatchLog<int>::next_entry(log, seen);
  switch (step.kind) {
    case WatchStep<int>::Kind::kEntry:
      co_return std::to_string(*step.entry);
    case WatchStep<int>::Kind::kMissed:
      co_return "M";
    case WatchStep<int>::Kind::kEnd:
      break;
  }
  co_return "E";
}

asio::awaitable<std::string> next_latest_text(std::shared_ptr<WatchLog<int>> log,
                                              std::uint64_t* seen) {
  auto value = co_await WatchLog<int>::next_latest(log, seen);
  co_return value ? std::to_string(*value) : "E";
}

// The latest value and the thread that took it.
asio::awaitable<std::pair<std::optional<int>, std::thread::id>> next_latest_where(
    std::shared_ptr<WatchLog<int>> log, std::uint64_t* seen, std::promise<void>* waiting) {
  waiting->set_value();
  auto value = co_await WatchLog<int>::next_latest(log, seen);
  co_return std::make_pair(value, std::this_thread::get_id());
}

// Runs a script against a log that keeps kKept entries, with one watcher that starts after the
// first `before` entries. Script letters:
//   p  publish the next integer (1, 2, 3, ...)      e  end the log
//   n  start a wait for the next entry              l  start a wait for the latest value
//   x  cancel the wait in progress
// After each letter the io_context runs what is ready; a wait that completes appends what it
// gave: an integer, "M" (missed) or "E" (end or cancelled), each followed by a space. A wait
// still in progress when the script ends appends "_".
std::string run_script(int before, std::string_view script) {
  asio::io_context io;
  auto log = std::make_shared<WatchLog<int>>(kKept);
  int published = 0;
  auto publish = [&] {
    std::lock_guard lock(log->mutex());
    log->publish_locked(++published);
  };
  for (int i = 0; i < before; ++i) publish();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(log->mutex());
    seen = log->last_seq_locked();
  }
  std::string out;
  std::optional<std::future<std::string>> pending;
  asio::cancellation_signal cancel;
  auto start = [&](asio::awaitable<std::string> wait) {
    EXPECT_FALSE(pending) << "a wait is already in progress";
    pending = asio::co_spawn(io, std::move(wait),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  };
  auto settle = [&] {
    io.restart();
    io.poll();
    if (pending && pending->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      out += pending->get() + " ";
      pending.reset();
    }
  };
  for (char op : script) {
    switch (op) {
      case 'p':
        publish();
        break;
      case 'e': {
        std::lock_guard lock(log->mutex());
        log->end_locked();
        break;
      }
      case 'n':
        start(next_entry_text(log, &seen));
        break;
      case 'l':
        start(next_latest_text(log, &seen));
        break;
      case 'x':
        cancel.emit(asio::cancellation_type::terminal);
        break;
      default:
        ADD_FAILURE() << "unknown script letter " << op;
    }
    settle();
  }
  if (pending) {
    out += "_";
    // The suspended wait holds the log: cancel it so neither outlives the test.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    EXPECT_EQ(pending->get(), "E");
  }
  return out;
}

TEST(WatchLog, InterleavingsOfPublishAndWatch) {
  const struct {
    const char* name;
    int before;
    std::string_view script;
    std::string_view want;
  } kCases[] = {
      // A fresh watcher starts after what was already published.
      {"fresh watch waits", 2, "n", "_"},
      {"fresh watch on an empty log", 0, "npn", "1 _"},
      {"entries in order", 1, "ppnnn", "2 3 _"},
      {"wait then publish", 0, "npnp", "1 2 "},
      // Falling behind: by exactly the kept count nothing is missed; by one more, one "M" and
      // then every kept entry.
      {"behind by exactly the kept count", 0, "pppnnnn", "1 2 3 _"},
      {"behind by one more", 0, "ppppnnnnn", "M 2 3 4 _"},
      {"behind by many", 5, "pppppppnnnnn", "M 10 11 12 _"},
      {"behind again after catching up", 0, "pnppppnnnnn", "1 M 3 4 5 _"},
      // The end: kept entries are still given, then "E" on every call.
      {"end while waiting", 1, "ne", "E "},
      {"entries kept past the end", 0, "ppenne", "1 2 "},
      {"end after entries", 0, "ppennnn", "1 2 E E "},
      {"missed then kept after the end", 0, "ppppennnnnn", "M 2 3 4 E E "},
      // Cancelling a wait gives "E" and leaves the watcher where it was.
      {"cancel while waiting", 0, "nxpn", "E 1 "},
      {"cancel then catch up", 0, "pnnxppnn", "1 E 2 3 "},
      // Latest-value watchers skip to the newest entry and stop at the end, even when there
      // is a newer entry they did not take.
      {"latest on a fresh watch waits", 4, "l", "_"},
      {"latest skips what it fell behind on", 0, "ppppppl", "6 "},
      {"latest wait then publish", 1, "lplpp", "2 3 "},
      {"latest gives nothing once ended", 0, "pel", "E "},
      {"latest end while waiting", 0, "le", "E "},
      {"latest cancel while waiting", 0, "lxpl", "E 1 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(c.before, c.script), c.want);
  }
}

TEST(WatchLog, WaitCompletesOnTheWaitersExecutor) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto log = std::make_shared<WatchLog<int>>(kKept);
  std::uint64_t seen = 0;
  std::promise<void> waiting;
  auto done = asio::co_spawn(io, next_latest_where(log, &seen, &waiting), asio::use_future);
  waiting.get_future().wait();
  {
    std::lock_guard lock(log->mutex());
    log->publish_locked(7);
  }
  auto [value, thread] = done.get();
  const std::thread::id runner_id = runner.get_id();
  work.reset();
  runner.join();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(thread, runner_id);
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace mesh
