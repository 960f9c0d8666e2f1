// Path watches: events in order, a watcher that fell behind told so once and then given the
// events that were kept, and the end once the connection's state is gone.
#include "path/path_state.h"

#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace mesh {
namespace {

PathInfo path(std::uint64_t id) {
  return {id, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(),
                                      static_cast<unsigned short>(1000 + id))};
}

class PathWatchTest : public ::testing::Test {
 protected:
  std::optional<PathEvent> next(PathWatch& w) {
    auto f = asio::co_spawn(io_, w.next(), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }
  void select(std::uint64_t id) {
    std::lock_guard lock(state_->mutex());
    state_->select_locked(path(id));
  }

  asio::io_context io_;
  std::shared_ptr<PathState> state_ = std::make_shared<PathState>();
};

TEST_F(PathWatchTest, SeesEventsAfterItsStartInOrder) {
  select(0);
  PathWatch w = PathState::watch(state_);
  select(1);
  select(2);
  for (std::uint64_t id : {1, 2}) {
    auto e = next(w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, PathEvent::Kind::kSelected);
    EXPECT_EQ(e->path.id, id);
  }
  {
    std::lock_guard lock(state_->mutex());
    state_->end_locked();
  }
  EXPECT_FALSE(next(w));
  EXPECT_FALSE(next(w));
}

TEST_F(PathWatchTest, WatcherThatFellBehindIsToldOnceThenGetsWhatWasKept) {
  PathWatch w = PathState::watch(state_);
  constexpr std::uint64_t kEvents = PathState::kKeptEvents + 5;
  for (std::uint64_t id = 0; id < kEvents; ++id) select(id);
  auto missed = next(w);
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->kind, PathEvent::Kind::kMissed);
  for (std::uint64_t id = kEvents - PathState::kKeptEvents; id < kEvents; ++id) {
    auto e = next(w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, PathEvent::Kind::kSelected);
    EXPECT_EQ(e->path.id, id);
  }
  // Caught up: the next event is one that has not happened yet.
  auto pending = asio::co_spawn(io_, w.next(), asio::use_future);
  io_.restart();
  io_.poll();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  select(99);
  io_.run();
  auto e = pending.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path.id, 99u);
  // The snapshot holds each path once, with the last one selected.
  std::lock_guard lock(state_->mutex());
  EXPECT_EQ(state_->snapshot.paths.size(), kEvents + 1);
  EXPECT_EQ(state_->snapshot.selected, 99u);
}

}  // namespace
}  // namespace mesh
