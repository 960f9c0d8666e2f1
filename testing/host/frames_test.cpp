// The host-side frame encoders and decoder: round trips, the checks on the program's frames,
// and where a frame ends in a buffer.
#include "frames.h"

#include <string>

#include <gtest/gtest.h>

namespace host {
namespace {

// Takes `a` by value and appends `b` to it, so each call builds a new vector and leaves the
// caller's copy of `a` as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The header is the body length as 4 big-endian bytes followed by the type byte. 29 is the length
// of the compact JSON text, whose keys come out in byte order even though "type" was given first.
// In the data frame, 6 is the 4 stream-id bytes plus the 2 payload bytes. `frame_header` passes
// type 7 through without checking it.
TEST(Frames, EncodesHeaderAndBody) {
  EXPECT_EQ(encode_control(nlohmann::json{{"type", "hello"}, {"protocol", 1}}),
            concat({0, 0, 0, 29, 0}, to_bytes(R"({"protocol":1,"type":"hello"})")));
  EXPECT_EQ(encode_data(0x01020304, std::string_view("ab")),
            (Bytes{0, 0, 0, 6, 1, 1, 2, 3, 4, 'a', 'b'}));
  EXPECT_EQ(frame_header(0x00010000, 7), (Bytes{0, 1, 0, 0, 7}));
}

// Decodes four frames from one buffer, moving `offset` forward by `used` each time. Together they
// cover the largest unsigned 64-bit number, whitespace around an object, an empty data payload (a
// 4-byte body, the minimum) and a full data body of 4 + 65532 = 65536 bytes (the maximum).
TEST(Frames, DecodesWhatWasEncoded) {
  const Bytes big(65532, 0xA5);
  const Bytes control = encode_control(nlohmann::json{{"type", "x"}, {"n", 18446744073709551615u}});
  const Bytes padded = encode_control_body(" \t\r\n{\"a\":[1,{}]} \n");
  const Bytes empty_data = encode_data(7, Bytes{});
  const Bytes full_data = encode_data(0xFFFFFFFF, big);
  const Bytes all = concat(concat(concat(control, padded), empty_data), full_data);

  size_t offset = 0, used = 0;
  std::optional<Frame> f = decode_frame(std::span(all).subspan(offset), false, used);
  ASSERT_TRUE(f && f->is_control()) << *f;
  EXPECT_EQ(f->type(), "x");
  EXPECT_EQ(f->control["n"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(used, control.size());
  offset += used;

  f = decode_frame(std::span(all).subspan(offset), false, used);
  ASSERT_TRUE(f && f->is_control()) << *f;
  EXPECT_EQ(f->control, nlohmann::json::parse(R"({"a":[1,{}]})"));
  EXPECT_EQ(f->type(), "");
  offset += used;

  f = decode_frame(std::span(all).subspan(offset), false, used);
  ASSERT_TRUE(f && f->is_data()) << *f;
  EXPECT_EQ(f->stream, 7u);
  EXPECT_TRUE(f->payload.empty());
  offset += used;

  f = decode_frame(std::span(all).subspan(offset), false, used);
  ASSERT_TRUE(f && f->is_data()) << *f;
  EXPECT_EQ(f->stream, 0xFFFFFFFFu);
  EXPECT_EQ(f->payload, big);
  offset += used;
  EXPECT_EQ(offset, all.size());

  // With `at_eof` set and no bytes left, the decoder gives kEof instead of nullopt.
  f = decode_frame(std::span(all).subspan(offset), true, used);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Frame::Kind::kEof);
}

// The frame is 5 + 4 + 3 = 12 bytes, and each prefix from 0 to 11 bytes is tried. `used` starts at
// 99 to show that the decoder resets it to 0 when it returns nullopt. At end of output, 0 bytes
// give kEof, 1 to 4 bytes give "truncated frame header" and 5 to 11 bytes give "early eof".
TEST(Frames, WaitsForMissingBytesUnlessTheOutputEnded) {
  const Bytes frame = encode_data(1, std::string_view("xyz"));
  for (size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    size_t used = 99;
    EXPECT_FALSE(decode_frame(std::span(frame).first(n), false, used));
    EXPECT_EQ(used, 0u);
    const std::optional<Frame> at_end = decode_frame(std::span(frame).first(n), true, used);
    ASSERT_TRUE(at_end);
    const char* want = n == 0 ? "" : n < 5 ? "truncated frame header" : "early eof";
    EXPECT_EQ(at_end->error, want);
    EXPECT_EQ(at_end->kind, n == 0 ? Frame::Kind::kEof : Frame::Kind::kBad);
  }
}

// Header-only cases carry no body, which shows that the length and type checks fire before any
// body arrives. The "data under 4" case does include its 3 body bytes, so that case fails on the
// length and not on missing bytes. A form feed is outside JSON's whitespace set of space, tab,
// line feed and carriage return.
TEST(Frames, RejectsMalformedFrames) {
  const struct {
    const char* name;
    Bytes bytes;
    std::string want;
  } kCases[] = {
      // Header checks need no body bytes.
      {"control over 65536", frame_header(65537, 0), "control frame too large"},
      {"data under 4", concat(frame_header(3, 1), {0, 0, 0}), "bad data frame length"},
      {"data over 65536", frame_header(65537, 1), "bad data frame length"},
      {"type 2", frame_header(0, 2), "unknown frame type"},
      {"type 255", frame_header(4, 255), "unknown frame type"},
      {"empty control body", encode_control_body(""), "control frame is not JSON"},
      {"bytes after the object", encode_control_body("{} {}"), "control frame is not JSON"},
      {"comment", encode_control_body("{}//"), "control frame is not JSON"},
      {"form feed is not whitespace", encode_control_body("{}\f"), "control frame is not JSON"},
      {"array", encode_control_body("[]"), "control frame is not an object"},
      {"string", encode_control_body("\"{}\""), "control frame is not an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    const std::optional<Frame> f = decode_frame(c.bytes, false, used);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, Frame::Kind::kBad);
    EXPECT_EQ(f->error, c.want);
  }
}

TEST(Frames, LargestControlBodyIsAccepted) {
  // The wrapper `{"a":"` is 6 bytes and the closing `"}` is 2, so 65536 - 8 filler bytes make the
  // text exactly the limit. The frame then takes 5 header bytes plus 65536 body bytes.
  std::string text = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(text.size(), 65536u);
  size_t used = 0;
  const std::optional<Frame> f = decode_frame(encode_control_body(text), false, used);
  ASSERT_TRUE(f && f->is_control()) << *f;
  EXPECT_EQ(used, 5u + 65536u);
}

}  // namespace
}  // namespace host
