#include "ipc/frame_codec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_test_support.h"

namespace p2p {
namespace {

using testing::control;
using testing::data;
using testing::describe;
using testing::header;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds `pieces` in turn (each until the decoder has taken all of it), then ends the input:
// one line per result, stopping at the first error.
std::vector<std::string> decode_pieces(const std::vector<std::string_view>& pieces,
                                       FrameDecoder::Payload mode = FrameDecoder::Payload::kCopy) {
  FrameDecoder decoder;
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const std::size_t used = decoder.feed(bytes_of(piece), mode);
      piece.remove_prefix(used);
      std::optional<HostFrame> frame = decoder.take();
      if (!frame) {
        // Without a result the decoder takes everything it is given.
        EXPECT_TRUE(piece.empty());
        continue;
      }
      out.push_back(describe(*frame));
      if (std::holds_alternative<FrameError>(*frame)) return out;
    }
  }
  out.push_back(describe(decoder.finish()));
  return out;
}

std::vector<std::string> decode_whole(std::string_view input, FrameDecoder::Payload mode) {
  return decode_pieces({input}, mode);
}

std::vector<std::string> decode_bytewise(std::string_view input, FrameDecoder::Payload mode) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < input.size(); ++i) pieces.push_back(input.substr(i, 1));
  return decode_pieces(pieces, mode);
}

constexpr FrameDecoder::Payload kModes[] = {FrameDecoder::Payload::kCopy,
                                            FrameDecoder::Payload::kLend};

const std::string kInvalid = "error 0 ";
const std::string kEarlyEof = "error 1 early eof";

struct DecodeCase {
  std::string name;
  std::string input;
  std::vector<std::string> want;
};

std::vector<DecodeCase> decode_cases() {
  const std::string big_object = "{\"p\":\"" + std::string(65536 - 8, 'x') + "\"}";
  const std::string nested_127 = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string nested_128 = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  return {
      {"empty input", "", {"end"}},
      {"end after a frame", control("{\"type\":\"hello\"}"),
       {"control {\"type\":\"hello\"}", "end"}},
      {"frames of both kinds", control("{}") + data(3, "xyz") + control("{\"b\":[1]}"),
       {"control {}", "data 3 3", "control {\"b\":[1]}", "end"}},
      {"3 header bytes", control("{}") + header(9, 0).substr(0, 3),
       {"control {}", kInvalid + "truncated frame header"}},
      {"1 header byte", std::string(1, '\0'), {kInvalid + "truncated frame header"}},
      {"body cut short", header(10, 0) + "{}  ", {kEarlyEof}},
      {"data body cut short", header(10, 1) + "abc", {kEarlyEof}},
      {"data header only", header(4, 1), {kEarlyEof}},
      {"control header only", header(2, 0), {kEarlyEof}},
      {"control of 65536", control(big_object), {"control " + big_object, "end"}},
      {"control of 65537", header(65537, 0) + big_object + " ",
       {kInvalid + "control frame too large"}},
      {"data of 4", data(7, ""), {"data 7 0", "end"}},
      {"data of 3", header(3, 1) + "abc", {kInvalid + "bad data frame length"}},
      {"data of 0", header(0, 1), {kInvalid + "bad data frame length"}},
      {"data of 65536", data(0xFFFFFFFF, std::string(65532, 'd')),
       {"data 4294967295 65532", "end"}},
      {"data of 65537", header(65537, 1), {kInvalid + "bad data frame length"}},
      {"type 2", header(0, 2), {kInvalid + "unknown frame type"}},
      {"type 255", header(2, 255) + "{}", {kInvalid + "unknown frame type"}},
      {"array", control("[]"), {kInvalid + "control frame is not an object"}},
      {"bare number", control("5"), {kInvalid + "control frame is not an object"}},
      {"empty control", control(""), {kInvalid + "control frame is not JSON"}},
      {"whitespace control", control(" \t"), {kInvalid + "control frame is not JSON"}},
      {"trailing byte", control("{}x"), {kInvalid + "control frame is not JSON"}},
      {"NUL and junk after the object",
       control(std::string("{\"type\":\"status\",\"id\":1}\0junk", 29)),
       {kInvalid + "control frame is not JSON"}},
      {"error ends the frames", control("[]") + control("{}"),
       {kInvalid + "control frame is not an object"}},
      {"spaces and CRLF around", control("  {\"a\":1}\r\n"), {"control {\"a\":1}", "end"}},
      {"127 levels", control(nested_127), {"control " + nested_127, "end"}},
      {"128 levels", control(nested_128), {kInvalid + "control frame is not JSON"}},
  };
}

TEST(FrameDecoder, DecodesEveryFrameKindAndReportsEachErrorWithItsText) {
  for (const FrameDecoder::Payload mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const DecodeCase& c : decode_cases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(decode_whole(c.input, mode), c.want);
      EXPECT_EQ(decode_bytewise(c.input, mode), c.want);
    }
  }
}

// Wherever the input is cut in two, the frames and the error are the same.
TEST(FrameDecoder, SameFramesWhereverTheInputIsSplit) {
  for (const DecodeCase& c : decode_cases()) {
    if (c.input.size() > 1024) continue;  // the large cases: whole and bytewise above
    SCOPED_TRACE(c.name);
    const std::string_view input = c.input;
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SCOPED_TRACE(cut);
      for (const FrameDecoder::Payload mode : kModes) {
        EXPECT_EQ(decode_pieces({input.substr(0, cut), input.substr(cut)}, mode), c.want);
      }
    }
  }
}

// A header that announces too much is refused as soon as its 5 bytes are in, with no body
// byte given; a good header asks for exactly its body.
TEST(FrameDecoder, ChecksTheHeaderBeforeAnyBodyByte) {
  const struct {
    std::string head;
    std::string error;
    std::size_t missing;
  } kCases[] = {
      {header(65537, 0), "control frame too large", 0},
      {header(3, 1), "bad data frame length", 0},
      {header(65537, 1), "bad data frame length", 0},
      {header(1, 9), "unknown frame type", 0},
      {header(65536, 0), "", 65536},
      {header(65536, 1), "", 65536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head.size() ? int(std::uint8_t(c.head[4])) : -1);
    FrameDecoder decoder;
    EXPECT_EQ(decoder.missing(), kFrameHeaderBytes);
    ASSERT_EQ(decoder.feed(bytes_of(c.head)), kFrameHeaderBytes);
    std::optional<HostFrame> result = decoder.take();
    if (c.error.empty()) {
      EXPECT_FALSE(result);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(describe(*result), kInvalid + c.error);
    }
    EXPECT_EQ(decoder.missing(), c.missing);
  }
}

// After an error the decoder takes no further byte and gives the same error every time.
TEST(FrameDecoder, FirstErrorIsFinal) {
  FrameDecoder decoder;
  const std::string input = control("[]") + control("{}");
  EXPECT_EQ(decoder.feed(bytes_of(input)), control("[]").size());
  const std::string error = kInvalid + "control frame is not an object";
  ASSERT_TRUE(decoder.take());
  EXPECT_EQ(decoder.feed(bytes_of(control("{}"))), 0u);
  std::optional<HostFrame> again = decoder.take();
  ASSERT_TRUE(again);
  EXPECT_EQ(describe(*again), error);
  EXPECT_EQ(describe(decoder.finish()), error);
}

// A completed frame waits to be taken; the bytes after it stay with the caller until then.
TEST(FrameDecoder, TakesNoByteWhileAFrameWaits) {
  FrameDecoder decoder;
  const std::string input = control("{}") + control("{\"a\":1}");
  EXPECT_EQ(decoder.feed(bytes_of(input)), control("{}").size());
  EXPECT_EQ(decoder.missing(), 0u);
  EXPECT_EQ(decoder.feed(bytes_of(input)), 0u);
  ASSERT_TRUE(decoder.take());
  EXPECT_FALSE(decoder.take());
}

// Lending, a data payload that lies whole in the bytes fed is passed on in place, and counted
// as lent; one that arrives in pieces, and every control body, is copied into the frame's own
// buffer.
TEST(FrameDecoder, LendsOnlyWholeDataPayloads) {
  const std::string input = data(9, "payload") + control("{}") + data(11, "split");
  FrameDecoder decoder;
  const std::span<const std::uint8_t> bytes = bytes_of(input);
  const std::size_t first = data(9, "payload").size();
  ASSERT_EQ(decoder.feed(bytes, FrameDecoder::Payload::kLend), first);
  EXPECT_EQ(decoder.lent_bytes(), 7u);
  std::optional<HostFrame> frame = decoder.take();
  ASSERT_TRUE(frame && std::holds_alternative<DataFrame>(*frame));
  const FramePayload& lent = std::get<DataFrame>(*frame).payload;
  EXPECT_TRUE(lent.is_lent());
  EXPECT_EQ(lent.bytes().data(), bytes.data() + first - 7);
  EXPECT_EQ(decoder.lent_bytes(), 0u);

  const std::size_t second = control("{}").size();
  ASSERT_EQ(decoder.feed(bytes.subspan(first), FrameDecoder::Payload::kLend), second);
  EXPECT_EQ(decoder.lent_bytes(), 0u);
  ASSERT_TRUE(decoder.take());

  // The last frame in two pieces: its payload becomes the frame's own.
  const std::span<const std::uint8_t> rest = bytes.subspan(first + second);
  ASSERT_EQ(decoder.feed(rest.first(rest.size() - 2), FrameDecoder::Payload::kLend),
            rest.size() - 2);
  ASSERT_EQ(decoder.feed(rest.last(2), FrameDecoder::Payload::kLend), 2u);
  EXPECT_EQ(decoder.lent_bytes(), 0u);
  frame = decoder.take();
  ASSERT_TRUE(frame && std::holds_alternative<DataFrame>(*frame));
  FramePayload owned = std::move(std::get<DataFrame>(*frame).payload);
  EXPECT_FALSE(owned.is_lent());
  EXPECT_EQ(std::move(owned).take(), Bytes({'s', 'p', 'l', 'i', 't'}));

  // Waiting for the rest: a payload that has only partly arrived is not taken, and is lent once
  // it is offered whole.
  FrameDecoder waiting;
  const std::string frame_text = data(5, "abcdef");
  const std::span<const std::uint8_t> whole = bytes_of(frame_text);
  EXPECT_EQ(waiting.feed(whole.first(whole.size() - 1), FrameDecoder::Payload::kLendOrWait), 9u);
  EXPECT_FALSE(waiting.take());
  EXPECT_EQ(waiting.missing(), 6u);
  EXPECT_EQ(waiting.feed(whole.subspan(9), FrameDecoder::Payload::kLendOrWait), 6u);
  EXPECT_EQ(waiting.lent_bytes(), 6u);

  // Taking a lent payload copies it: the copy outlives the bytes it was lent from.
  Bytes source = {1, 2, 3};
  Bytes copy = FramePayload::lent(source).take();
  source.assign({0, 0, 0});
  EXPECT_EQ(copy, Bytes({1, 2, 3}));
}

TEST(FrameEncoders, WriteTheWireFormatTheDecoderReads) {
  EXPECT_EQ(encode_control_frame("{}"), Bytes({0, 0, 0, 2, 0, '{', '}'}));
  const std::uint8_t payload[] = {9, 8};
  EXPECT_EQ(encode_data_frame(0x01020304, payload), Bytes({0, 0, 0, 6, 1, 1, 2, 3, 4, 9, 8}));
  EXPECT_EQ(encode_data_frame(5, {}), Bytes({0, 0, 0, 4, 1, 0, 0, 0, 5}));

  FrameDecoder decoder;
  const Bytes frame = encode_data_frame(0x01020304, payload);
  EXPECT_EQ(decoder.feed(frame), frame.size());
  std::optional<HostFrame> decoded = decoder.take();
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(std::holds_alternative<DataFrame>(*decoded));
  EXPECT_EQ(std::get<DataFrame>(*decoded).stream, 0x01020304u);
  const std::span<const std::uint8_t> taken = std::get<DataFrame>(*decoded).payload.bytes();
  EXPECT_EQ(Bytes(taken.begin(), taken.end()), Bytes({9, 8}));
}

// A peer's read goes out as data frames that lend its bytes: cut at kMaxDataPayload, with the
// carried bytes first, each frame decoding to its share of the payload, none holding a copy.
TEST(FrameEncoders, LendDataFramesCutAtTheLargestPayload) {
  const struct {
    std::size_t carried, lent;
    std::vector<std::size_t> payloads;
  } kCases[] = {
      {0, 0, {}},
      {3, 0, {3}},
      {0, 1, {1}},
      {3, kMaxDataPayload - 3, {kMaxDataPayload}},
      {3, kMaxDataPayload - 2, {kMaxDataPayload, 1}},
      {2, 2 * kMaxDataPayload, {kMaxDataPayload, kMaxDataPayload, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.carried) + " carried, " + std::to_string(c.lent) + " lent");
    const Bytes carried(c.carried, 0xCC);
    auto owner = std::make_shared<Bytes>(c.lent + 10);
    for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<std::uint8_t>(i * 31);
    const std::span<const std::uint8_t> lent = std::span(*owner).subspan(5, c.lent);
    const std::vector<OutFrame> frames = lend_data_frames(7, carried, owner, lent);

    Bytes want = carried;
    want.insert(want.end(), lent.begin(), lent.end());
    Bytes got;
    std::vector<std::size_t> payloads;
    FrameDecoder decoder;
    for (const OutFrame& frame : frames) {
      if (!frame.lent.empty()) {
        EXPECT_GE(frame.lent.data(), lent.data());
        EXPECT_LE(frame.lent.data() + frame.lent.size(), lent.data() + lent.size());
      }
      const Bytes wire = frame.flatten();
      EXPECT_EQ(wire.size(), frame.size());
      EXPECT_EQ(decoder.feed(wire), wire.size());
      std::optional<HostFrame> decoded = decoder.take();
      ASSERT_TRUE(decoded && std::holds_alternative<DataFrame>(*decoded));
      EXPECT_EQ(std::get<DataFrame>(*decoded).stream, 7u);
      const std::span<const std::uint8_t> payload = std::get<DataFrame>(*decoded).payload.bytes();
      payloads.push_back(payload.size());
      got.insert(got.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(got, want);
    EXPECT_EQ(owner.use_count(), static_cast<long>(1 + frames.size()));
  }
}

}  // namespace
}  // namespace p2p
