#include "conn/sources.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sidecar_limits.h"

namespace p2p {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(SourceKey, KeysByAddressBytesAlone) {
  EXPECT_EQ(SourceKey::of(addr("fe80::1%1")), SourceKey::of(addr("fe80::1%2")));
  EXPECT_NE(SourceKey::of(addr("127.0.0.1")), SourceKey::of(addr("::ffff:127.0.0.1")));
  EXPECT_NE(SourceKey::of(addr("0.0.0.1")), SourceKey::of(addr("::1")));
}

TEST(CountSourceAttempt, TwentyPassInAFixedWindowThenANewWindowStarts) {
  SourceTable table;
  const Time t0{};
  const auto a = addr("192.0.2.7");
  // Attempts 1 to 20 pass; the 21st is refused and still counted. Later attempts within the
  // window do not move it.
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(count_source_attempt(table, a, t0 + seconds(i), kOwnAttemptsPerAddress));
  }
  EXPECT_FALSE(count_source_attempt(table, a, t0 + seconds(30), kOwnAttemptsPerAddress));
  EXPECT_EQ(table.at(SourceKey::of(a)).attempts, 21u);
  EXPECT_FALSE(count_source_attempt(table, a, t0 + seconds(59), kOwnAttemptsPerAddress));
  // 60 s after the first attempt the entry is swept and a new window starts at 1.
  EXPECT_TRUE(count_source_attempt(table, a, t0 + seconds(61), kOwnAttemptsPerAddress));
  EXPECT_EQ(table.at(SourceKey::of(a)).attempts, 1u);
  EXPECT_EQ(table.at(SourceKey::of(a)).first_seen, t0 + seconds(61));
}

TEST(CountSourceAttempt, SweepsOnlyWindowsOfSixtySecondsOrMore) {
  SourceTable table;
  const Time t0 = Time{} + seconds(1000);
  ASSERT_TRUE(count_source_attempt(table, addr("192.0.2.1"), t0, 20));
  ASSERT_TRUE(count_source_attempt(table, addr("192.0.2.2"), t0 + seconds(1), 20));
  ASSERT_TRUE(count_source_attempt(table, addr("192.0.2.4"), t0 + seconds(60), 20));
  EXPECT_FALSE(table.contains(SourceKey::of(addr("192.0.2.1"))));  // exactly 60 s
  EXPECT_TRUE(table.contains(SourceKey::of(addr("192.0.2.2"))));   // 59 s
  // An entry whose first attempt lies after now (a clock read before another's) stays.
  ASSERT_TRUE(count_source_attempt(table, addr("192.0.2.3"), t0 + seconds(70), 20));
  ASSERT_TRUE(count_source_attempt(table, addr("192.0.2.5"), t0 + seconds(65), 20));
  EXPECT_TRUE(table.contains(SourceKey::of(addr("192.0.2.3"))));
  EXPECT_FALSE(table.contains(SourceKey::of(addr("192.0.2.2"))));
}

TEST(CountSourceAttempt, TeamLimitRefusesEveryAttempt) {
  SourceTable table;
  EXPECT_FALSE(count_source_attempt(table, addr("192.0.2.1"), Time{}, kTeamAttemptsPerAddress));
  EXPECT_EQ(table.size(), 1u);
}

TEST(CountSourceAttempt, AFullTableRefusesEveryAddressAndChangesNothing) {
  SourceTable table;
  const Time t0{};
  // 4097 addresses: the table may hold one more than the bound after an insert.
  for (std::uint32_t i = 0; i <= kMaxSources; ++i) {
    const asio::ip::address_v4 a(0x0A000000u + i);
    ASSERT_TRUE(count_source_attempt(table, asio::ip::address(a), t0, 20));
  }
  ASSERT_EQ(table.size(), kMaxSources + 1);
  const asio::ip::address known(asio::ip::address_v4(0x0A000000u));
  EXPECT_FALSE(count_source_attempt(table, known, t0 + seconds(1), 20));
  EXPECT_FALSE(count_source_attempt(table, addr("192.0.2.9"), t0 + seconds(1), 20));
  EXPECT_EQ(table.at(SourceKey::of(known)).attempts, 1u);
  EXPECT_EQ(table.size(), kMaxSources + 1);
  // Once the sweep empties it, attempts are counted again.
  EXPECT_TRUE(count_source_attempt(table, known, t0 + seconds(60), 20));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace p2p
