// Streams between two lorquin-p2p children over loopback, through their host links: large
// checksummed transfers both ways and on 16 streams at once, every "stream.open" refusal, the
// per-connection limit, segmented frames and their budget, reset and finish as the peer sees
// them, stop codes, the queued-bytes limit, violations up to the third strike, and a connection
// closing under open streams.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn_session.h"
#include "stream_session.h"

namespace p2p::e2e {
namespace {

using host::Bytes;

// Two sidecars that allow each other, connected as connection 1 on both sides.
struct Connected {
  Connected() {
    a.allow({&b});
    b.allow({&a});
    a.send(a.dial_request(b, "d"));
    a.wait(is_event("conn.opened"));
    b.wait(is_event("conn.opened"));
  }
  Peer a;
  Peer b;
};

TEST(StreamsE2e, LargeTransfersBothWaysAtOnceArriveIntact) {
  Connected c;
  const std::uint64_t at_b = open_stream(c.a, c.b, 1);
  EXPECT_EQ(at_b, 2u);  // the first stream a peer opens in the process
  // 32 MiB each way in plain frames of 1 MiB (the own limit), moved in rounds of 2 MiB per
  // direction so that neither side's queued bytes approach the 4 MiB limit.
  const Bytes a_to_b = plain_frames(32, 1048576 - 4, 1);
  const Bytes b_to_a = plain_frames(32, 1048576 - 4, 2);
  constexpr std::size_t kRound = 2 * 1048576;
  for (std::size_t at = 0; at < a_to_b.size(); at += kRound) {
    const std::size_t n = std::min(kRound, a_to_b.size() - at);
    send_bytes(c.a, 1, std::span(a_to_b).subspan(at, n));
    send_bytes(c.b, at_b, std::span(b_to_a).subspan(at, n));
    ASSERT_TRUE(std::ranges::equal(receive_bytes(c.b, at_b, n), std::span(a_to_b).subspan(at, n)))
        << "a to b at " << at;
    ASSERT_TRUE(std::ranges::equal(receive_bytes(c.a, 1, n), std::span(b_to_a).subspan(at, n)))
        << "b to a at " << at;
  }
  // Finish on both sides: each reader reports the end, then the record is gone.
  c.a.send({{"type", "stream.finish"}, {"stream", 1u}});
  c.b.send({{"type", "stream.finish"}, {"stream", at_b}});
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), ended(at_b, "finished"));
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 1u}})), ended(1, "finished"));
}

TEST(StreamsE2e, SixteenStreamsAtOnceKeepTheirBytesApart) {
  Connected c;
  constexpr int kStreams = 16;
  constexpr std::uint32_t kFrame = 256 * 1024;
  constexpr int kRounds = 4;  // 1 MiB per stream, 16 MiB in all
  std::map<std::uint64_t, std::uint64_t> a_of_b;  // b's id -> a's id
  std::vector<std::uint64_t> a_ids;
  for (int i = 0; i < kStreams; ++i) {
    const std::uint64_t id = 2 * i + 1;
    a_ids.push_back(id);
    c.a.send(stream_open(id));
  }
  // The first frame on each stream names it: a 4-byte frame holding a's id.
  for (std::uint64_t id : a_ids) {
    Bytes hello;
    append_be32(hello, 4);
    append_be32(hello, static_cast<std::uint32_t>(id));
    send_bytes(c.a, id, hello);
  }
  std::vector<std::uint64_t> b_ids;
  for (int i = 0; i < kStreams; ++i) {
    b_ids.push_back(c.b.wait(is_event("stream.opened", {{"initiator", "remote"}}))["stream"]);
  }
  for (std::uint64_t b_id : b_ids) {
    const Bytes hello = receive_bytes(c.b, b_id, 8);
    ASSERT_EQ(hello.size(), 8u);
    a_of_b[b_id] = (std::uint64_t{hello[4]} << 24) | (hello[5] << 16) | (hello[6] << 8) | hello[7];
  }
  for (int round = 0; round < kRounds; ++round) {
    for (std::uint64_t id : a_ids) {
      send_bytes(c.a, id, plain_frames(1, kFrame, static_cast<std::uint32_t>(id * 100 + round)));
    }
    for (std::uint64_t b_id : b_ids) {
      const Bytes expect =
          plain_frames(1, kFrame, static_cast<std::uint32_t>(a_of_b[b_id] * 100 + round));
      ASSERT_EQ(receive_bytes(c.b, b_id, expect.size()), expect) << "stream " << b_id;
    }
  }
}

// Asks with "stream.segments" until stream `id` has left a's table.
void wait_until_gone(Peer& a, std::uint64_t id) {
  for (;;) {
    a.send({{"type", "stream.segments"}, {"stream", id}, {"segments", {1}}});
    a.send({{"type", "status"}, {"id", "probe"}});
    const json reply = a.wait([](const json& m) {
      return m.value("type", "") == "status" ||
             (m.value("type", "") == "error" && m.value("about", "") == "stream.segments");
    });
    if (reply["type"] == "error") return;
  }
}

TEST(StreamsE2e, OpenRefusalsAndThePerConnectionLimit) {
  Connected c;
  const json bad = {{"type", "error"}, {"about", "stream.open"}, {"code", "bad_stream"}, {"conn", 1u}};
  c.a.send(stream_open(2));
  EXPECT_EQ(c.a.wait(is_event("error")), bad);
  c.a.send(stream_open(4294967297ull));
  EXPECT_EQ(c.a.wait(is_event("error")), bad);
  c.a.send({{"type", "stream.open"}, {"conn", 1u}});
  EXPECT_EQ(c.a.wait(is_event("error")), bad);

  c.a.send(stream_open(1, 9));
  EXPECT_EQ(c.a.wait(is_event("stream.ended")), ended(1, "conn_closed"));

  std::vector<std::uint64_t> at_b;
  for (std::uint64_t id = 1; id <= 31; id += 2) at_b.push_back(open_stream(c.a, c.b, id));
  c.a.send(stream_open(1));
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 1u}})), ended(1, "stream_exists"));
  c.a.send(stream_open(33));
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 33u}})), ended(33, "over_budget"));
  // Peer-opened streams do not count: b opens one on the same connection.
  EXPECT_EQ(open_stream(c.b, c.a, 1), 2u);

  // Once stream 1 is over in both directions, the next open is accepted.
  c.a.send({{"type", "stream.finish"}, {"stream", 1u}});
  c.b.send({{"type", "stream.finish"}, {"stream", at_b[0]}});
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b[0]}})), ended(at_b[0], "finished"));
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 1u}})), ended(1, "finished"));
  // The record goes once the writer has ended too.
  wait_until_gone(c.a, 1);
  open_stream(c.a, c.b, 35);
}

TEST(StreamsE2e, SegmentedFrameAndItsBudget) {
  Connected c;
  const std::uint64_t at_b = open_stream(c.a, c.b, 1);
  c.a.send({{"type", "stream.segments"}, {"stream", 1u}, {"segments", {3, 5}}});
  send_bytes(c.a, 1, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  EXPECT_EQ(c.b.wait(is_event("stream.segments")),
            (json{{"type", "stream.segments"}, {"stream", at_b}, {"segments", {3, 5}}}));
  EXPECT_EQ(receive_bytes(c.b, at_b, 8), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  // A second announcement ends the send direction; the peer sees the reset with code 3.
  c.a.send({{"type", "stream.segments"}, {"stream", 1u}, {"segments", {1}}});
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 1u}})),
            (json{{"type", "stream.ended"}, {"stream", 1u}, {"side", "send"}, {"reason", "over_budget"}}));
  json reset = ended(at_b, "reset");
  reset["code"] = 3u;
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), reset);

  c.a.send({{"type", "stream.segments"}, {"stream", 7u}, {"segments", "bad"}});
  EXPECT_EQ(c.a.wait(is_event("error")), (json{{"type", "error"}, {"about", "stream.segments"},
                                               {"code", "unknown_stream"}, {"stream", 7u}}));
}

// Sends an empty frame on b's stream until b's writer reports the stop; the stop may still be on its way
// when b first writes.
std::optional<json> write_until_stopped(Peer& b, std::uint64_t at_b) {
  std::optional<json> stopped;
  for (int i = 0; i < 100 && !stopped; ++i) {
    send_bytes(b, at_b, Bytes{0, 0, 0, 0});
    stopped = b.process().wait_for(is_event("stream.ended", {{"stream", at_b}, {"side", "send"}}),
                                   host::after(std::chrono::milliseconds(200)));
  }
  return stopped;
}

TEST(StreamsE2e, ResetStopsThePeerWhoseWriterSeesTheStopCode) {
  Connected c;
  const std::uint64_t at_b = open_stream(c.a, c.b, 1);
  c.a.send({{"type", "stream.reset"}, {"stream", 4294967297ull}, {"code", 5u}});  // 2^32 + 1
  json reset = ended(at_b, "reset");
  reset["code"] = 5u;
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), reset);
  // b's writer learns of the stop on its next write.
  const std::optional<json> stopped = write_until_stopped(c.b, at_b);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, (json{{"type", "stream.ended"}, {"stream", at_b}, {"side", "send"},
                            {"reason", "stopped"}, {"code", 5u}}));
  // a's reader ended without an event of its own.
  for (const host::Frame& f : c.a.process().skipped()) {
    EXPECT_NE(f.type(), "stream.ended") << f;
  }
}

TEST(StreamsE2e, ResetCodesAndFinishBeforeReset) {
  Connected c;
  const struct {
    json code;
    std::uint64_t seen;
  } codes[] = {{1073741823u, 1073741823u}, {1073741824u, 0u}, {"7", 0u}};
  std::uint64_t id = 1;
  for (const auto& k : codes) {
    SCOPED_TRACE(k.code.dump());
    const std::uint64_t at_b = open_stream(c.a, c.b, id);
    c.a.send({{"type", "stream.reset"}, {"stream", id}, {"code", k.code}});
    c.a.send({{"type", "stream.reset"}, {"stream", id}, {"code", 9u}});  // changes nothing
    json reset = ended(at_b, "reset");
    reset["code"] = k.seen;
    EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), reset);
    const std::optional<json> stopped = write_until_stopped(c.b, at_b);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((*stopped)["code"], k.seen);
    id += 2;
  }
  // Finish, then reset with 5: the queued data and the finish still reach b; b is stopped with 5.
  const std::uint64_t at_b = open_stream(c.a, c.b, id);
  send_bytes(c.a, id, Bytes{0, 0, 0, 1, 'z'});
  c.a.send({{"type", "stream.finish"}, {"stream", id}});
  c.a.send({{"type", "stream.reset"}, {"stream", id}, {"code", 5u}});
  EXPECT_EQ(receive_bytes(c.b, at_b, 5), (Bytes{0, 0, 0, 1, 'z'}));
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), ended(at_b, "finished"));
  const std::optional<json> stopped = write_until_stopped(c.b, at_b);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["code"], 5u);
  // Data for a stream that was never opened is dropped without a word.
  send_bytes(c.a, 99, Bytes{1, 2, 3});
  c.a.send({{"type", "status"}, {"id", "last"}});
  c.a.wait(is_event("status"));
  for (const host::Frame& f : c.a.process().skipped()) EXPECT_NE(f.type(), "error") << f;
}

TEST(StreamsE2e, ViolationsResetTheStreamAndTheThirdStrikeClosesTheConnection) {
  Connected c;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t id = 2 * i + 1;
    const std::uint64_t at_b = open_stream(c.a, c.b, id);
    Bytes bad;
    append_be32(bad, 1);
    bad.push_back('x');
    append_be32(bad, 1048577);  // one byte above the own limit
    send_bytes(c.b, at_b, bad);
    EXPECT_EQ(receive_bytes(c.a, id, 5), (Bytes{0, 0, 0, 1, 'x'}));
    EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", id}})), ended(id, "frame_too_large"));
    // The peer sees the reset with code 1; on the third strike the connection's close may
    // overtake it.
    json reset = ended(at_b, "reset");
    reset["code"] = 1u;
    const json seen = c.b.wait(is_event("stream.ended", {{"stream", at_b}}));
    if (i < 2 || seen["reason"] == "reset") {
      EXPECT_EQ(seen, reset);
    } else {
      EXPECT_EQ(seen, ended(at_b, "conn_closed"));
    }
  }
  EXPECT_EQ(c.a.wait(is_event("conn.closed")),
            (json{{"type", "conn.closed"}, {"conn", 1u}, {"code", 6u}, {"reason", "bad_frame"},
                  {"by", "local"}}));
  EXPECT_EQ(c.b.wait(is_event("conn.closed"))["code"], 6u);
}

TEST(StreamsE2e, QueuedBytesAboveFourMiBEndTheStreamWhenThePeerHostDoesNotRead) {
  Connected c;
  const std::uint64_t at_b = open_stream(c.a, c.b, 1);
  (void)at_b;
  // b's host reads nothing from here on: its queue, the stream window and a's send buffer fill,
  // then a's queued bytes pass 4 MiB.
  const Bytes frame = plain_frames(1, 65528, 3);
  std::optional<json> over;
  for (int i = 0; i < 4000 && !over; ++i) {
    send_bytes(c.a, 1, frame);
    if (i % 16 == 15) {
      over = c.a.process().wait_for(is_event("stream.ended", {{"stream", 1u}}),
                                    host::after(std::chrono::milliseconds(0)));
    }
  }
  if (!over) over = c.a.process().wait_for(is_event("stream.ended", {{"stream", 1u}}));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over, ended(1, "over_budget"));
}

TEST(StreamsE2e, ConnectionClosingUnderOpenStreamsRemovesThemFirst) {
  Connected c;
  const std::uint64_t at_b = open_stream(c.a, c.b, 1);
  c.a.send({{"type", "conn.close"}, {"conn", 1u}, {"code", 0u}});
  EXPECT_EQ(c.a.wait(is_event("stream.ended", {{"stream", 1u}})), ended(1, "conn_closed"));
  c.a.wait(is_event("conn.closed"));
  c.a.send({{"type", "stream.segments"}, {"stream", 1u}, {"segments", {1}}});
  EXPECT_EQ(c.a.wait(is_event("error"))["code"], "unknown_stream");
  EXPECT_EQ(c.b.wait(is_event("stream.ended", {{"stream", at_b}})), ended(at_b, "conn_closed"));
  c.b.wait(is_event("conn.closed"));
  c.b.send({{"type", "stream.segments"}, {"stream", at_b}, {"segments", {1}}});
  EXPECT_EQ(c.b.wait(is_event("error"))["code"], "unknown_stream");
}

}  // namespace
}  // namespace p2p::e2e
