// Fuzz target: the STOP_SENDING scan. The first byte picks the mode.
// Even: the rest is a payload as it comes. The scan of any prefix of it must find a prefix of
// what the scan of the whole finds, every frame found takes at least 3 bytes and holds 62-bit
// values, and the scan only appends.
// Odd: the rest drives a writer of well-formed frames of every kind the scan knows, with values
// of every encoded length, then a tail of raw bytes; the scan must find exactly the
// STOP_SENDING frames written, followed by whatever it finds in the tail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "quic/stop_sending_scan.h"

namespace {

using mesh::StopSending;
using Bytes = std::vector<std::uint8_t>;

std::vector<StopSending> scan(std::span<const std::uint8_t> payload) {
  std::vector<StopSending> out;
  mesh::find_stop_sending(payload, out);
  return out;
}

bool is_prefix(const std::vector<StopSending>& a, const std::vector<StopSending>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void check_raw(std::span<const std::uint8_t> payload) {
  const std::vector<StopSending> whole = scan(payload);
  FUZZ_CHECK(whole.size() <= payload.size() / 3);
  for (const StopSending& s : whole) {
    FUZZ_CHECK(s.stream_id >= 0 && s.stream_id < (std::int64_t{1} << 62) && s.code < (1ull << 62));
  }
  // Eight prefix lengths spread over the payload, and every length near its end.
  for (std::size_t i = 0; i < 8; ++i) {
    FUZZ_CHECK(is_prefix(scan(payload.first(payload.size() * i / 8)), whole));
  }
  for (std::size_t cut = 1; cut <= std::min<std::size_t>(payload.size(), 9); ++cut) {
    FUZZ_CHECK(is_prefix(scan(payload.first(payload.size() - cut)), whole));
  }
  std::vector<StopSending> appended{{7, 9}};
  mesh::find_stop_sending(payload, appended);
  FUZZ_CHECK(appended.size() == whole.size() + 1 && (appended[0] == StopSending{7, 9}) &&
        std::equal(whole.begin(), whole.end(), appended.begin() + 1));
}

// Takes bytes of the fuzz input one at a time; zeros once it is used up.
class Source {
 public:
  explicit Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  // A value and an encoded length for it: one byte picks the length (1, 2, 4 or 8 bytes), then
  // up to 8 bytes give the value, cut to what that length can hold.
  std::uint64_t value(std::size_t& len) {
    len = std::size_t{1} << (byte() & 3);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | byte();
    const unsigned bits = static_cast<unsigned>(8 * len - 2);
    return v & ((std::uint64_t{1} << bits) - 1);
  }
  std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A QUIC variable-length integer of exactly `len` bytes, most significant byte first.
void put_varint(Bytes& out, std::uint64_t v, std::size_t len) {
  const std::uint8_t prefix = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  const std::size_t at = out.size();
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * (len - 1 - i))));
  }
  out[at] = static_cast<std::uint8_t>(out[at] | (prefix << 6));
}

void put_value(Bytes& out, Source& in) {
  std::size_t len = 0;
  const std::uint64_t v = in.value(len);
  put_varint(out, v, len);
}

// A length (small, so that the payload stays small) in a varint of any size, then that many bytes.
void put_counted(Bytes& out, Source& in) {
  std::size_t len = 0;
  const std::uint64_t n = in.value(len) % 64;
  put_varint(out, n, len);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(in.byte());
}

void put_bytes(Bytes& out, Source& in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(in.byte());
}

// A STOP_SENDING frame with its type in `type_len` bytes; what the scan must find is noted.
void put_stop_sending(Bytes& out, Source& in, std::size_t type_len,
                      std::vector<StopSending>& expected) {
  put_varint(out, 0x05, type_len);
  std::size_t id_len = 0;
  std::size_t code_len = 0;
  const std::uint64_t id = in.value(id_len);
  const std::uint64_t code = in.value(code_len);
  put_varint(out, id, id_len);
  put_varint(out, code, code_len);
  expected.push_back({static_cast<std::int64_t>(id), code});
}

void check_written(std::span<const std::uint8_t> input) {
  const std::size_t tail_len = std::min<std::size_t>(input.size(), input.back() % 32);
  const std::span<const std::uint8_t> tail = input.last(tail_len);
  Source in(input.first(input.size() - tail_len));
  Bytes payload;
  std::vector<StopSending> expected;
  bool ended = false;  // a frame that runs to the end of the packet was written
  while (!in.empty() && !ended) {
    const std::uint8_t pick = in.byte();
    switch (pick % 24) {
      case 0:
        put_varint(payload, 0x00, 1);
        break;
      case 1:
        put_varint(payload, 0x01, 1);
        break;
      case 2:
        put_varint(payload, 0x1e, 1);
        break;
      case 3:
      case 4: {  // ACK, ACK with ECN counts
        const bool ecn = pick % 24 == 4;
        put_varint(payload, ecn ? 0x03 : 0x02, 1);
        put_value(payload, in);
        put_value(payload, in);
        const std::uint8_t ranges = in.byte() % 4;
        put_varint(payload, ranges, 1);
        put_value(payload, in);
        for (std::uint8_t r = 0; r < ranges; ++r) {
          put_value(payload, in);
          put_value(payload, in);
        }
        if (ecn) {
          for (int c = 0; c < 3; ++c) put_value(payload, in);
        }
        break;
      }
      case 5:  // RESET_STREAM
        put_varint(payload, 0x04, 1);
        for (int f = 0; f < 3; ++f) put_value(payload, in);
        break;
      case 6:
      case 7:  // STOP_SENDING
        put_stop_sending(payload, in, 1, expected);
        break;
      case 8:  // CRYPTO
        put_varint(payload, 0x06, 1);
        put_value(payload, in);
        put_counted(payload, in);
        break;
      case 9:  // NEW_TOKEN
        put_varint(payload, 0x07, 1);
        put_counted(payload, in);
        break;
      case 10: {  // STREAM, all eight forms
        const std::uint8_t type = static_cast<std::uint8_t>(0x08 | (in.byte() & 7));
        put_varint(payload, type, 1);
        put_value(payload, in);
        if (type & 0x04) put_value(payload, in);
        if (type & 0x02) {
          put_counted(payload, in);
        } else {
          put_bytes(payload, in, in.byte() % 16);
          ended = true;
        }
        break;
      }
      case 11: {  // MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, RETIRE_CONNECTION_ID
        static constexpr std::uint8_t kTypes[] = {0x10, 0x12, 0x13, 0x14, 0x16, 0x17, 0x19};
        put_varint(payload, kTypes[in.byte() % std::size(kTypes)], 1);
        put_value(payload, in);
        break;
      }
      case 12:  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED
        put_varint(payload, in.byte() % 2 == 0 ? 0x11 : 0x15, 1);
        put_value(payload, in);
        put_value(payload, in);
        break;
      case 13: {  // NEW_CONNECTION_ID: the id's length is one byte, 1..20
        put_varint(payload, 0x18, 1);
        put_value(payload, in);
        put_value(payload, in);
        const std::uint8_t len = static_cast<std::uint8_t>(1 + in.byte() % 20);
        payload.push_back(len);
        put_bytes(payload, in, len + 16u);
        break;
      }
      case 14:  // PATH_CHALLENGE, PATH_RESPONSE
        put_varint(payload, in.byte() % 2 == 0 ? 0x1a : 0x1b, 1);
        put_bytes(payload, in, 8);
        break;
      case 15:  // CONNECTION_CLOSE (transport)
        put_varint(payload, 0x1c, 1);
        put_value(payload, in);
        put_value(payload, in);
        put_counted(payload, in);
        break;
      case 16:  // CONNECTION_CLOSE (application)
        put_varint(payload, 0x1d, 1);
        put_value(payload, in);
        put_counted(payload, in);
        break;
      case 17:  // DATAGRAM to the end of the packet
        put_varint(payload, 0x30, 1);
        put_bytes(payload, in, in.byte() % 16);
        ended = true;
        break;
      case 18:  // DATAGRAM with a length
        put_varint(payload, 0x31, 1);
        put_counted(payload, in);
        break;
      default:  // STOP_SENDING with its type in a longer encoding than it needs
        put_stop_sending(payload, in, std::size_t{2} << (pick % 3), expected);
        break;
    }
  }
  payload.insert(payload.end(), tail.begin(), tail.end());
  // The written frames are taken apart completely; the scan goes on into the tail unless the
  // last frame ran to the end of the packet.
  if (!ended) {
    const std::vector<StopSending> in_tail = scan(tail);
    expected.insert(expected.end(), in_tail.begin(), in_tail.end());
  }
  FUZZ_CHECK(scan(payload) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_raw(rest);
  } else if (!rest.empty()) {
    check_written(rest);
  }
  return 0;
}
