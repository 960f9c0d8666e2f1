#include "streams/stream_registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/stream_tasks.h"

namespace p2p {
namespace {

using Lengths = std::vector<std::uint32_t>;

TEST(SegmentsFitBudget, OwnAndTeamEdges) {
  const SegmentBudget own = stream_limits(true).budget;
  const SegmentBudget team = stream_limits(false).budget;
  const struct {
    const char* name;
    SegmentBudget budget;
    Lengths lengths;
    bool fits;
  } cases[] = {
      {"own: one segment of 1 MiB", own, {1048576}, true},
      {"own: one byte more", own, {1048577}, false},
      {"own: 64 segments", own, Lengths(64, 1), true},
      {"own: 65 segments", own, Lengths(65, 1), false},
      {"own: 8 MiB exactly", own, Lengths(8, 1048576), true},
      {"own: 8 MiB and one byte", own, {1048576, 1048576, 1048576, 1048576, 1048576, 1048576,
                                        1048576, 1048576, 1}, false},
      {"empty list", own, {}, false},
      {"zero lengths are allowed", own, {0, 0}, true},
      {"team: exactly 1 MiB", team, {262144, 262144, 262144, 262144}, true},
      {"team: one byte more in all", team, {262144, 262144, 262144, 262143, 2}, false},
      {"team: a segment of 256 KiB and one byte", team, {262145}, false},
      {"team: 11 segments", team, Lengths(11, 0), false},
      {"team: 10 segments", team, Lengths(10, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segments_fit_budget(c.budget, c.lengths), c.fits) << c.name;
  }
}

TEST(ReadSegmentLengths, AcceptsOnlyAnArrayOfAtMost255U32s) {
  auto list_of = [](int n) {
    std::string text = "{\"segments\":[";
    for (int i = 0; i < n; ++i) text += (i ? ",1" : "1");
    return *parse_json(text + "]}");
  };
  EXPECT_EQ(read_segment_lengths(list_of(255))->size(), 255u);
  EXPECT_FALSE(read_segment_lengths(list_of(256)));
  const struct {
    const char* text;
    std::optional<Lengths> lengths;
  } cases[] = {
      {R"({"segments":[3,5]})", Lengths{3, 5}},
      {R"({"segments":[]})", Lengths{}},
      {R"({"segments":[4294967295]})", Lengths{4294967295u}},
      {R"({"segments":[4294967296]})", std::nullopt},
      {R"({"segments":[-1]})", std::nullopt},
      {R"({"segments":["5"]})", std::nullopt},
      {R"({"segments":[1.5]})", std::nullopt},
      {R"({"segments":5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_segment_lengths(*parse_json(c.text)), c.lengths) << c.text;
  }
}

TEST(CommandStreamId, LowThirtyTwoBitsOfAnUnsignedIntegerElseZero) {
  const struct {
    const char* text;
    std::uint32_t id;
  } cases[] = {
      {R"({"stream":5})", 5},
      {R"({"stream":4294967301})", 5},  // 2^32 + 5
      {R"({"stream":-5})", 0},
      {R"({"stream":"5"})", 0},
      {R"({"stream":5.0})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(command_stream_id(*parse_json(c.text)), c.id) << c.text;
}

TEST(SegmentedHeader, MarkerCountAndBigEndianLengths) {
  EXPECT_EQ(segmented_header(Lengths{3, 5}),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 0, 0, 0, 5}));
  EXPECT_EQ(segmented_header(Lengths{0x01020304}),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 2, 3, 4}));
}

TEST(HostStreamLimit, SixteenOwnFourTeam) {
  EXPECT_EQ(host_stream_limit(Purpose::own), 16u);
  EXPECT_EQ(host_stream_limit(Purpose::team), 4u);
}

}  // namespace
}  // namespace p2p
