/*
 * Tests the registry's parsers and checks with tables of edge cases, then drives the stream
 * commands through the main-thread handler. The commands run against a Node holding one connection
 * record and one stream record. The fixture keeps the receiving ends of that record's queue and
 * stop signal, so each test reads what the handlers queued and whether the stop fired. A status
 * request after a command shows that the command sent nothing before it.
 */
#include "streams/stream_registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_test_node.h"
#include "node/node.h"
#include "streams/stream_tasks.h"

namespace p2p {
namespace {

using Lengths = std::vector<std::uint32_t>;

TEST(SegmentsFitBudget, OwnAndTeamEdges) {
  const SegmentBudget own = stream_limits(true).budget;
  const SegmentBudget team = stream_limits(false).budget;
  // As these cases pin it, own allows 64 segments of up to 1 MiB and 8 MiB in all; team allows 10
  // segments of up to 256 KiB and 1 MiB in all.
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
  // Builds {"segments":[1,1,...]} with n entries, to probe both sides of the 255-entry cap.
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

// {3,5} gives the FF FF FF FF marker, count 2, then 00 00 00 03 and 00 00 00 05; 0x01020304 checks
// the byte order.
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

// A Node with one registered connection (id 1) and one stream record (id 1) whose queue and stop
// signal the test holds the other ends of.
class StreamCommandsTest : public ::testing::Test {
 protected:
  // The connection record starts with open_streams 1 to match the counted stream record, so
  // removing that record should bring it to 0.
  void SetUp() override {
    a = testing::open_endpoint(t, "a");
    mesh::Endpoint x = t.bind_peer({"lorquin/own-messages/1"});
    testing::allow_all(*a, x);
    mesh::Connection conn = t.connect(a->handle, x, "lorquin/own-messages/1").first;
    // The record holds the sender and the stop signal as register_stream would store them; the
    // test keeps both receiving ends.
    auto [sender, receiver] = make_stream_command_queue(t.workers());
    auto [stop, stop_receiver] = make_stop_signal(t.workers());
    commands.emplace(std::move(receiver));
    this->stop.emplace(std::move(stop_receiver));
    StreamRecord record;
    record.stop.emplace(std::move(stop));
    record.commands = std::move(sender);
    record.conn = 1;
    record.budget = stream_limits(true).budget;
    record.counted = true;
    auto tables = t.node().tables.lock();
    ConnRecord c = testing::conn_record("a", conn, "lorquin/own-messages/1", 0);
    c.open_streams = 1;
    tables->conns.emplace(1, std::move(c));
    tables->streams.emplace(1, std::move(record));
  }
  // Clearing the tables before TestNode closes its endpoints drops the records' channels and
  // connection handles.
  void TearDown() override {
    auto tables = t.node().tables.lock();
    tables->streams.clear();
    tables->conns.clear();
  }

  // The kinds of the commands queued so far: 'D'ata, 'S'egments, 'F'inish, 'R'eset with code.
  std::string queued() {
    std::string out;
    while (std::optional<StreamCommand> c = commands->try_receive()) {
      if (auto* r = std::get_if<StreamCommand::Reset>(&c->value)) {
        out += "R" + std::to_string(r->code);
      } else {
        // Variant indexes 0, 1 and 2 are Data, Segments and Finish; Reset is handled above because
        // it carries a code.
        out += "DSF"[c->value.index()];
      }
    }
    return out;
  }
  bool gone(std::uint32_t id) { return !t.node().tables.lock()->streams.contains(id); }
  std::uint32_t open_streams() { return t.node().tables.lock()->conns.at(1).open_streams; }
  // The next host message, after a status request that marks "nothing before it".
  Json next_after(Json frame) {
    t.control(std::move(frame));
    // Control frames are handled one at a time, so if the command sent nothing, the next message
    // is the status reply.
    t.control(Json{{"type", "status"}});
    return t.next();
  }

  testing::TestNode t;
  std::shared_ptr<EndpointState> a;
  std::optional<StreamCommandReceiver> commands;
  std::optional<StopSignalReceiver> stop;
};

TEST_F(StreamCommandsTest, ResetQueuesOnceAndFiresTheStopSignal) {
  // 4294967297 is 2^32 + 1, whose low 32 bits name stream 1. A reset sends no reply, so the status
  // reply comes first.
  EXPECT_EQ(next_after(*parse_json(R"({"type":"stream.reset","stream":4294967297,"code":5})"))["type"],
            "status");
  EXPECT_EQ(queued(), "R5");
  EXPECT_EQ(stop->try_wait(), 5u);
  // The second reset queues nothing because the send side is done, and it finds no stop signal
  // left to fire.
  t.control(*parse_json(R"({"type":"stream.reset","stream":1,"code":6})"));
  EXPECT_EQ(queued(), "");
}

TEST_F(StreamCommandsTest, FinishThenResetFinishesAndStopsTheReader) {
  t.control(*parse_json(R"({"type":"stream.finish","stream":1})"));
  // The finish sets send_done, so the reset queues no R, but the stop signal is still in place and
  // fires.
  t.control(*parse_json(R"({"type":"stream.reset","stream":1,"code":1073741824})"));
  EXPECT_EQ(queued(), "F");
  EXPECT_EQ(stop->try_wait(), 0u);  // 2^30 is out of range: code 0
}

TEST_F(StreamCommandsTest, OneSegmentedFrameThenOverBudgetWithoutStoppingTheReader) {
  EXPECT_EQ(next_after(*parse_json(R"({"type":"stream.segments","stream":1,"segments":[3,5]})"))["type"],
            "status");
  EXPECT_EQ(queued(), "S");
  // The own budget allows one segmented frame here, so the second, though it fits, ends the send
  // direction with kResetOverBudget (R3).
  EXPECT_EQ(t.ask(*parse_json(R"({"type":"stream.segments","stream":1,"segments":[1]})")),
            *parse_json(R"({"type":"stream.ended","stream":1,"side":"send","reason":"over_budget"})"));
  EXPECT_EQ(queued(), "R3");
  // Over budget ends only the send direction: the stop signal stays unfired, so the reader goes
  // on.
  EXPECT_EQ(stop->try_wait(), std::nullopt);
  // The send direction is over: further commands do nothing.
  EXPECT_EQ(next_after(*parse_json(R"({"type":"stream.segments","stream":1,"segments":[1]})"))["type"],
            "status");
  t.control(*parse_json(R"({"type":"stream.finish","stream":1})"));
  EXPECT_EQ(queued(), "");
  // Stream 3 has no record, so even a malformed list gets unknown_stream rather than over_budget.
  EXPECT_EQ(t.ask(*parse_json(R"({"type":"stream.segments","stream":3,"segments":"x"})")),
            *parse_json(R"({"type":"error","about":"stream.segments","code":"unknown_stream","stream":3})"));
}

TEST_F(StreamCommandsTest, TheSecondSideDoneRemovesTheRecordAndLowersOpenStreams) {
  mark_stream_side_done(t.node(), 1, true, false);
  EXPECT_FALSE(gone(1));
  // Repeating the send mark changes nothing; the record stays until the receive side is marked.
  mark_stream_side_done(t.node(), 1, true, false);
  EXPECT_FALSE(gone(1));
  mark_stream_side_done(t.node(), 1, false, true);
  EXPECT_TRUE(gone(1));
  EXPECT_EQ(open_streams(), 0u);
  // A counted stream whose connection has no open streams left keeps it at 0.
  StreamRecord again;
  again.conn = 1;
  again.counted = true;
  t.node().tables.lock()->streams.emplace(5, std::move(again));
  mark_stream_side_done(t.node(), 5, true, true);
  EXPECT_TRUE(gone(5));
  EXPECT_EQ(open_streams(), 0u);
  mark_stream_side_done(t.node(), 7, true, true);  // no such stream: nothing happens
}

}  // namespace
}  // namespace p2p
