// The home relay choice and the reconnect backoff.
#include "relay/home_relay.h"

#include <vector>

#include <gtest/gtest.h>

namespace mesh::relay {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(HomeRelay, PrefersTheFastestAndStaysUnlessClearlyBeaten) {
  const LinkStatus down{};
  const auto up = [](std::optional<std::uint64_t> ms) {
    return LinkStatus{true, ms ? std::optional(*ms * kMs) : std::nullopt};
  };
  const struct {
    std::vector<LinkStatus> links;
    std::optional<std::size_t> current;
    std::optional<std::size_t> want;
  } kCases[] = {
      {{}, std::nullopt, std::nullopt},
      {{down, down}, 0, std::nullopt},
      {{up(std::nullopt), down}, std::nullopt, 0},
      {{up(20), up(10)}, std::nullopt, 1},
      {{up(10), up(10)}, std::nullopt, 0},           // ties go to the first
      {{up(10), up(8)}, 0, 0},                       // not clearly faster: stays
      {{up(30), up(10)}, 0, 1},                      // clearly faster: moves
      {{up(std::nullopt), up(10)}, 0, 1},            // a measured relay beats an unmeasured home
      {{down, up(50), up(40)}, 0, 2},                // the home went away: the fastest left
      {{up(10), up(std::nullopt)}, 0, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(choose_home(c.links, c.current), c.want);
  }
}

TEST(Backoff, DoublesUpToTheMaximumWithJitterInTheUpperHalf) {
  EXPECT_EQ(backoff_ns(0, 0.0), kBackoffFirstNs / 2);
  EXPECT_EQ(backoff_ns(0, 1.0), kBackoffFirstNs);
  EXPECT_EQ(backoff_ns(3, 0.0), kBackoffFirstNs * 4);
  EXPECT_EQ(backoff_ns(100, 1.0), kBackoffMaxNs);
  EXPECT_EQ(backoff_ns(100, 7.0), kBackoffMaxNs);  // jitter is clamped
  for (unsigned f = 0; f < 20; ++f) EXPECT_LE(backoff_ns(f, 0.5), backoff_ns(f + 1, 0.5));
}

}  // namespace
}  // namespace mesh::relay
