// The relay codec: frame lengths by type, partial input, and the HTTP upgrade heads.
#include "relay/relay_frame.h"

#include <optional>

#include <gtest/gtest.h>

namespace mesh::relay {
namespace {

// Builds a bare 5-byte header with the length big-endian, so a test can claim any length without a
// body; for example, n = 0x01020304 gives {type, 1, 2, 3, 4}.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t n) {
  return {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Only the header is ever given, so each verdict comes from the type and length alone. kAccepted
// with length 0 is already a whole frame. A kSend needs from 33 bytes (id plus one payload byte)
// up to kMaxBody. Unknown types are kBad whatever the length.
TEST(RelayFrame, ChecksEachTypesLengthBeforeTheBody) {
  using S = Decoded::Status;
  const struct {
    std::uint8_t type;
    std::uint32_t length;
    S want;  // with only the header in hand
  } kCases[] = {
      {0x01, 32, S::kNeedMore}, {0x01, 31, S::kBad},      {0x02, 96, S::kNeedMore},
      {0x02, 95, S::kBad},      {0x03, 0, S::kFrame},     {0x03, 1, S::kBad},
      {0x10, 33, S::kNeedMore}, {0x10, 32, S::kBad},      {0x10, kMaxBody, S::kNeedMore},
      {0x10, kMaxBody + 1, S::kBad}, {0x11, 0xffffffff, S::kBad}, {0x12, 32, S::kNeedMore},
      {0x20, 8, S::kNeedMore},  {0x21, 9, S::kBad},       {0x30, 1, S::kNeedMore},
      {0x00, 0, S::kBad},       {0x04, 0, S::kBad},       {0xff, 8, S::kBad},
  };
  for (const auto& c : kCases) {
    // The type is widened to int so the trace prints a number rather than a raw char.
    SCOPED_TRACE(::testing::Message() << int{c.type} << " " << c.length);
    EXPECT_EQ(decode_frame(header(c.type, c.length)).status, c.want);
  }
}

// One kSend of a 32-byte id and a 3-byte payload (body 35, frame 40) followed by an empty
// kAccepted, decoded from every prefix and then as a stream.
TEST(RelayFrame, DecodesWhatItEncodesOneFrameAtATime) {
  const std::vector<std::uint8_t> id(32, 0xaa);
  const std::vector<std::uint8_t> payload{1, 2, 3};
  std::vector<std::uint8_t> wire;
  append_frame(wire, FrameType::kSend, id, payload);
  append_frame(wire, FrameType::kAccepted, {});
  // Every prefix shorter than the first frame is kNeedMore. Its size stays 0 until all 5 header
  // bytes are in, then reports the full 40.
  for (std::size_t cut = 0; cut < kHeaderSize + 35; ++cut) {
    const auto partial = decode_frame(std::span(wire).first(cut));
    EXPECT_EQ(partial.status, Decoded::Status::kNeedMore);
    EXPECT_EQ(partial.size, cut < kHeaderSize ? 0 : kHeaderSize + 35) << cut;
  }
  const auto d = decode_frame(wire);
  ASSERT_EQ(d.status, Decoded::Status::kFrame);
  EXPECT_EQ(d.frame.type, FrameType::kSend);
  EXPECT_EQ(d.size, kHeaderSize + 35);
  EXPECT_EQ(std::vector<std::uint8_t>(d.frame.body.begin() + 32, d.frame.body.end()), payload);
  // The second frame is found by skipping exactly the size the first one reported.
  const auto next = decode_frame(std::span(wire).subspan(d.size));
  ASSERT_EQ(next.status, Decoded::Status::kFrame);
  EXPECT_EQ(next.frame.type, FrameType::kAccepted);
  EXPECT_TRUE(next.frame.body.empty());
}

TEST(RelayHead, AcceptsOnlyTheUpgradeRequest) {
  // Built by upgrade_request, so the builder and the parser are checked against each other.
  const std::string good = upgrade_request("/r", "example.org");
  const struct {
    std::string in;
    Head::Status want;
    std::optional<std::string> path;
  } kCases[] = {
      {good, Head::Status::kDone, "/r"},
      {good + "leftover", Head::Status::kDone, "/r"},
      {good.substr(0, good.size() - 1), Head::Status::kNeedMore, std::nullopt},
      {"GET / HTTP/1.1\r\nconnection: keep-alive, UPGRADE\r\nupgrade: h2c, Lorquin-Relay/1\r\n\r\n",
       Head::Status::kDone, "/"},
      {"POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: lorquin-relay/1\r\n\r\n",
       Head::Status::kBad, std::nullopt},
      {"GET / HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: lorquin-relay/1\r\n\r\n",
       Head::Status::kBad, std::nullopt},
      {"GET / HTTP/1.1\r\nUpgrade: lorquin-relay/1\r\n\r\n", Head::Status::kBad, std::nullopt},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", Head::Status::kBad,
       std::nullopt},
      {"GET a b HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: lorquin-relay/1\r\n\r\n",
       Head::Status::kBad, std::nullopt},
      {"GET / HTTP/1.1\r\nbad header\r\n\r\n", Head::Status::kBad, std::nullopt},
      {std::string(kMaxHeadBytes, 'x'), Head::Status::kBad, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    UpgradeRequest r;
    const auto h = parse_upgrade_request(c.in, r);
    EXPECT_EQ(h.status, c.want);
    // Only accepted cases are checked further: the path as sent, and a size that ends at the blank
    // line, leaving any bytes after the head unconsumed.
    if (c.path) {
      EXPECT_EQ(r.path, *c.path);
      EXPECT_EQ(h.size, c.in.find("\r\n\r\n") + 4);
    }
  }
}

TEST(RelayHead, AcceptsOnlyASwitchToTheRelayProtocol) {
  EXPECT_EQ(parse_upgrade_response(upgrade_response()).status, Head::Status::kDone);
  // The whole built response is one head, so the parser consumes all of it.
  EXPECT_EQ(parse_upgrade_response(upgrade_response()).size, upgrade_response().size());
  EXPECT_EQ(parse_upgrade_response(error_response(404)).status, Head::Status::kBad);
  // A 101 that switches to another protocol is still refused.
  EXPECT_EQ(parse_upgrade_response("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n"
                                   "Connection: upgrade\r\n\r\n")
                .status,
            Head::Status::kBad);
  // A status line cut short asks for more input instead of failing.
  EXPECT_EQ(parse_upgrade_response("HTTP/1.1 101").status, Head::Status::kNeedMore);
}

}  // namespace
}  // namespace mesh::relay
