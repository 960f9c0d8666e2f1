#include "node/refusals.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace p2p {
namespace {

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

}  // namespace
}  // namespace p2p
