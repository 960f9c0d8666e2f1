#include "node/refusals.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "endpoint_test_node.h"
#include "ipc/json.h"
#include "node/endpoint.h"

namespace p2p {
namespace {

using testing::open_endpoint;
using testing::TestNode;

TEST(RefusalCounts, CountsDrainsAndCopies) {
  RefusalCounts counts;
  bump_refusal_counter(counts, kRefusedNotAllowed);
  bump_refusal_counter(counts, kRefusedNotAllowed);
  bump_refusal_counter(counts, kRefusedDuplicate);
  EXPECT_EQ(copy_refusal_counts(counts), (RefusalMap{{"duplicate", 1}, {"not_allowed", 2}}));
  EXPECT_EQ(drain_refusal_counts(counts), (RefusalMap{{"duplicate", 1}, {"not_allowed", 2}}));
  EXPECT_TRUE(drain_refusal_counts(counts).empty());
  bump_refusal_counter(counts, kRefusedDuplicate);
  EXPECT_EQ(copy_refusal_counts(counts), (RefusalMap{{"duplicate", 1}}));
}

TEST(RefusalCounts, ConcurrentCountsAndDrainsLoseNothing) {
  RefusalCounts counts;
  constexpr int kThreads = 4, kEach = 5000;
  std::uint64_t drained = 0;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&counts] {
        for (int i = 0; i < kEach; ++i) bump_refusal_counter(counts, kRefusedOverBudget);
      });
    }
    for (int i = 0; i < 100; ++i) {
      for (const auto& [reason, n] : drain_refusal_counts(counts)) drained += n;
    }
  }
  for (const auto& [reason, n] : drain_refusal_counts(counts)) drained += n;
  EXPECT_EQ(drained, std::uint64_t{kThreads} * kEach);
}

TEST(ReportRefusals, ReportsOnlyNewCountsAndOnlyForEndpointsWithRefusals) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open_endpoint(t, "a");
  std::shared_ptr<EndpointState> quiet = open_endpoint(t, "quiet");
  count_refusal(*a, "not_allowed");
  asio::co_spawn(t.workers(), report_refusals_every(t.shared(), std::chrono::milliseconds(20)),
                 asio::detached);
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"not_allowed":1},"endpoint":"a","type":"refused"})");
  count_refusal(*a, "over_budget");
  count_refusal(*a, "over_budget");
  // Messages come out in order: nothing for "quiet" in between, and the first count is not
  // repeated.
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"over_budget":2},"endpoint":"a","type":"refused"})");
  EXPECT_EQ(copy_refusal_counts(*a->refused_total),
            (RefusalMap{{"not_allowed", 1}, {"over_budget", 2}}));
  count_refusal(*quiet, "duplicate");
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"duplicate":1},"endpoint":"quiet","type":"refused"})");
}

}  // namespace
}  // namespace p2p
