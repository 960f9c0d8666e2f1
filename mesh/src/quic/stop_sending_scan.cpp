// Walks the frames of a QUIC packet payload by their wire formats (RFC 9000, section 19; the
// DATAGRAM frame of RFC 9221).
#include "quic/stop_sending_scan.h"

#include <optional>

namespace mesh {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : bytes_(b) {}
  bool done() const { return pos_ == bytes_.size(); }
  // A variable-length integer (RFC 9000, section 16).
  std::optional<std::uint64_t> varint() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (bytes_[pos_] >> 6);
    if (bytes_.size() - pos_ < len) return std::nullopt;
    std::uint64_t v = bytes_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += len;
    return v;
  }
  bool skip(std::uint64_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool skip_varints(int n) {
    for (int i = 0; i < n; ++i) {
      if (!varint()) return false;
    }
    return true;
  }
  // A length as a varint, then that many bytes.
  bool skip_counted() {
    const auto n = varint();
    return n && skip(*n);
  }
  void skip_rest() { pos_ = bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Takes the body of one frame of type `type`; false when it cannot.
bool skip_frame(std::uint64_t type, Reader& r, std::vector<StopSending>& out) {
  switch (type) {
    case 0x00:  // PADDING
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:  // ACK
    case 0x03: {
      if (!r.skip_varints(2)) return false;  // largest acknowledged, delay
      const auto ranges = r.varint();
      if (!ranges || !r.varint()) return false;  // range count, first range
      for (std::uint64_t i = 0; i < *ranges; ++i) {
        if (!r.skip_varints(2)) return false;  // gap, range length
      }
      return type == 0x02 || r.skip_varints(3);  // ECN counts
    }
    case 0x04:  // RESET_STREAM: stream, code, final size
      return r.skip_varints(3);
    case 0x05: {  // STOP_SENDING
      const auto id = r.varint();
      const auto code = id ? r.varint() : std::nullopt;
      if (!code) return false;
      out.push_back({static_cast<std::int64_t>(*id), *code});
      return true;
    }
    case 0x06:  // CRYPTO: offset, data
      return r.varint() && r.skip_counted();
    case 0x07:  // NEW_TOKEN
      return r.skip_counted();
    case 0x10:  // MAX_DATA
    case 0x12:  // MAX_STREAMS
    case 0x13:
    case 0x14:  // DATA_BLOCKED
    case 0x16:  // STREAMS_BLOCKED
    case 0x17:
    case 0x19:  // RETIRE_CONNECTION_ID
      return r.skip_varints(1);
    case 0x11:  // MAX_STREAM_DATA
    case 0x15:  // STREAM_DATA_BLOCKED
      return r.skip_varints(2);
    case 0x18: {  // NEW_CONNECTION_ID: sequence, retire prior to, id (8-bit length), token
      if (!r.skip_varints(2)) return false;
      const auto len = r.varint();  // one byte below 64, the same value as a varint
      return len && *len <= 20 && r.skip(*len + 16);
    }
    case 0x1a:  // PATH_CHALLENGE
    case 0x1b:  // PATH_RESPONSE
      return r.skip(8);
    case 0x1c:  // CONNECTION_CLOSE (transport): code, frame type, reason
      return r.skip_varints(2) && r.skip_counted();
    case 0x1d:  // CONNECTION_CLOSE (application): code, reason
      return r.skip_varints(1) && r.skip_counted();
    case 0x30:  // DATAGRAM to the end of the packet
      r.skip_rest();
      return true;
    case 0x31:  // DATAGRAM with a length
      return r.skip_counted();
    default:
      break;
  }
  if (type >= 0x08 && type <= 0x0f) {  // STREAM: id, [offset], [length], data
    if (!r.varint()) return false;
    if ((type & 0x04) && !r.varint()) return false;
    if (type & 0x02) return r.skip_counted();
    r.skip_rest();
    return true;
  }
  return false;
}

}  // namespace

void find_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out) {
  Reader r(payload);
  while (!r.done()) {
    const auto type = r.varint();
    if (!type || !skip_frame(*type, r, out)) return;
  }
}

}  // namespace mesh
