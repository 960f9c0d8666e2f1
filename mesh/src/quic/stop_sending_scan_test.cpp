// The STOP_SENDING scan of decrypted payloads: found behind every kind of frame that can come
// before it, and never read past a truncated or unknown frame.
#include "quic/stop_sending_scan.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes `v` as a QUIC variable-length integer of `len` bytes (1, 2, 4 or 8).
Bytes varint(std::uint64_t v, std::size_t len = 0) {
  // With no length given, the shortest encoding is chosen: below 64 one byte, below 16384 two,
  // below 2^30 four, else eight; 1000, for example, takes two bytes.
  if (len == 0) len = v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
  const std::uint8_t prefix = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  Bytes out(len);
  // Bytes are filled from the last one backwards, most significant first: 1000 in two bytes gives
  // 0x03 0xe8.
  for (std::size_t i = 0; i < len; ++i) out[len - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  // The length prefix is ORed into the top two bits of the first byte, so 1000 becomes 0x43 0xe8;
  // the value must fit in 8·len−2 bits, or its top bits mix with the prefix.
  out[0] = static_cast<std::uint8_t>(out[0] | (prefix << 6));
  return out;
}

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A STOP_SENDING frame: type 0x05, stream id, then code, each in its shortest encoding.
Bytes stop_sending(std::uint64_t id, std::uint64_t code) {
  return cat({varint(0x05), varint(id), varint(code)});
}

// A fresh vector, so the result holds only what this payload yields.
std::vector<StopSending> scan(const Bytes& payload) {
  std::vector<StopSending> out;
  find_stop_sending(payload, out);
  return out;
}

// Every STREAM frame here carries a length, since one without a length would run to the end and
// swallow the STOP_SENDING behind it.
TEST(StopSendingScan, FindsStopSendingBehindEveryFrameKind) {
  const Bytes data(300, 0xab);
  const std::vector<std::pair<std::string, Bytes>> before = {
      {"padding", Bytes(5, 0x00)},
      {"ping", varint(0x01)},
      {"ack", cat({varint(0x02), varint(1000), varint(25), varint(2), varint(3), varint(1),
                   varint(4), varint(7), varint(2)})},
      {"ack with ecn", cat({varint(0x03), varint(9), varint(0), varint(0), varint(9), varint(1),
                            varint(2), varint(3)})},
      {"reset stream", cat({varint(0x04), varint(4), varint(77), varint(123456)})},
      {"crypto", cat({varint(0x06), varint(0), varint(data.size()), data})},
      {"new token", cat({varint(0x07), varint(16), Bytes(16, 1)})},
      {"stream with offset and length",
       cat({varint(0x0e), varint(8), varint(70000), varint(data.size()), data})},
      {"stream with length only", cat({varint(0x0a), varint(8), varint(3), Bytes(3, 9)})},
      {"max data", cat({varint(0x10), varint(1u << 24)})},
      {"max stream data", cat({varint(0x11), varint(4), varint(1u << 20)})},
      {"max streams", cat({varint(0x12), varint(100)})},
      {"data blocked", cat({varint(0x14), varint(5)})},
      {"stream data blocked", cat({varint(0x15), varint(4), varint(5)})},
      {"streams blocked", cat({varint(0x17), varint(5)})},
      {"new connection id",
       cat({varint(0x18), varint(3), varint(1), Bytes{8}, Bytes(8, 2), Bytes(16, 3)})},
      {"retire connection id", cat({varint(0x19), varint(2)})},
      {"path challenge", cat({varint(0x1a), Bytes(8, 4)})},
      {"path response", cat({varint(0x1b), Bytes(8, 5)})},
      {"handshake done", varint(0x1e)},
      {"datagram with length", cat({varint(0x31), varint(4), Bytes(4, 6)})},
      {"stop sending", stop_sending(12, 3)},
      {"long encodings", cat({varint(0x01, 2), varint(0x11, 4), varint(4, 8), varint(9, 2)})},
  };
  // The trailing PING shows the scan goes on past the STOP_SENDING; back() is checked because the
  // "stop sending" case yields two finds.
  for (const auto& [name, frame] : before) {
    SCOPED_TRACE(name);
    auto found = scan(cat({frame, stop_sending(4, 99), varint(0x01)}));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), (StopSending{4, 99}));
  }
  // Extreme values: id 2^40 needs an eight-byte varint, and 2^62−1 is the largest any varint
  // holds.
  EXPECT_EQ(scan(cat({stop_sending(0, 0), stop_sending(1ull << 40, (1ull << 62) - 1)})),
            (std::vector<StopSending>{{0, 0}, {std::int64_t{1} << 40, (1ull << 62) - 1}}));
}

// Each case expects exactly the finds made before the scan stopped, and nothing after it.
TEST(StopSendingScan, StopsAtWhatItCannotTakeApart) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<StopSending> expected;
  };
  // "truncated varint": 0x44 begins a two-byte varint after the type 0x05 but no second byte
  // follows; "ack range count": 1000 ranges announced, but a single byte remains; "connection id
  // too long": length 21 is refused although 40 bytes follow.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"stream frame to the end hides what looks like a frame",
       cat({varint(0x08), varint(4), stop_sending(4, 1)}), {}},
      {"datagram to the end", cat({varint(0x30), stop_sending(4, 1)}), {}},
      {"unknown type", cat({stop_sending(4, 1), varint(0x40), stop_sending(8, 2)}), {{4, 1}}},
      {"truncated stop sending", cat({varint(0x05), varint(4)}), {}},
      {"truncated varint", cat({stop_sending(4, 1), Bytes{0x05, 0x44}}), {{4, 1}}},
      {"crypto longer than the packet", cat({varint(0x06), varint(0), varint(500), Bytes(10)}),
       {}},
      {"ack range count beyond the packet",
       cat({varint(0x02), varint(1), varint(0), varint(1000), varint(0)}), {}},
      {"connection id too long",
       cat({varint(0x18), varint(1), varint(0), Bytes{21}, Bytes(40, 0)}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.payload), c.expected);
  }
}

}  // namespace
}  // namespace mesh
