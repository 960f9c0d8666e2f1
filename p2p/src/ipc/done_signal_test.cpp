/*
 * Checks that DoneSignal::wait_for yields false when its timeout passes unfired, and true when
 * another thread fires the signal.
 */
#include "ipc/done_signal.h"

#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc_test_support.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::test_io;

TEST(DoneSignal, WaitEndsAtTheSignalOrTheTimeout) {
  asio::io_context& io = test_io();
  DoneSignal never;
  EXPECT_FALSE(run(io, never.wait_for(10ms)));
  DoneSignal soon;
  // The lambda's copy shares state with soon, so firing it from this thread ends the 60s wait
  // early.
  std::thread firing([soon]() mutable { soon.fire(); });
  EXPECT_TRUE(run(io, soon.wait_for(60s)));
  firing.join();
}

}  // namespace
}  // namespace p2p
