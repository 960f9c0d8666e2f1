// Host link frame encoding and decoding for the host side.
#include "frames.h"

namespace host {
namespace {

// Writes v most significant byte first, so 0x01020304 becomes 01 02 03 04.
void put_u32_be(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The caller must supply at least four bytes, because none are checked here.
uint32_t get_u32_be(std::span<const uint8_t> in) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
}

// A bad frame keeps its error message and, when given, the body that caused it.
Frame bad(std::string error, Bytes body = {}) {
  Frame f;
  f.kind = Frame::Kind::kBad;
  f.error = std::move(error);
  f.body = std::move(body);
  return f;
}

Frame decode_control(Bytes body) {
  // The parser skips the same four whitespace bytes around the value and, parsing the whole
  // range, fails on anything else after it.
  nlohmann::json value =
      nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  // Parsing with exceptions off yields a discarded value on any syntax error.
  if (value.is_discarded()) return bad("control frame is not JSON", std::move(body));
  // Valid JSON that is not an object, such as [1], is still rejected.
  if (!value.is_object()) return bad("control frame is not an object", std::move(body));
  Frame f;
  f.kind = Frame::Kind::kControl;
  f.control = std::move(value);
  f.body = std::move(body);
  return f;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The header is the body length as four big-endian bytes, followed by one type byte. The length
// counts only the body.
Bytes frame_header(uint32_t body_length, uint8_t type) {
  Bytes out;
  put_u32_be(out, body_length);
  out.push_back(type);
  return out;
}

Bytes encode_frame(uint8_t type, std::span<const uint8_t> body) {
  Bytes out = frame_header(static_cast<uint32_t>(body.size()), type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// dump() with no arguments produces compact text with no spaces.
Bytes encode_control(const nlohmann::json& message) { return encode_control_body(message.dump()); }

Bytes encode_control_body(std::string_view body) {
  return encode_frame(kControlType,
                      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// A data body is the 4-byte stream id followed by the payload. A 3-byte payload therefore gives a
// body length of 7, which is why decoding requires a length of at least 4.
Bytes encode_data(uint32_t stream, std::span<const uint8_t> payload) {
  Bytes body;
  body.reserve(4 + payload.size());
  put_u32_be(body, stream);
  body.insert(body.end(), payload.begin(), payload.end());
  return encode_frame(kDataType, body);
}

Bytes encode_data(uint32_t stream, std::string_view payload) {
  return encode_data(stream,
                     std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

std::string Frame::type() const {
  // Returns an empty string for frames that are not control frames, and for a missing or
  // non-string "type".
  if (kind != Kind::kControl) return "";
  const auto it = control.find("type");
  return it != control.end() && it->is_string() ? it->get<std::string>() : "";
}

std::ostream& operator<<(std::ostream& os, Frame::Kind kind) {
  switch (kind) {
    case Frame::Kind::kControl:
      return os << "control";
    case Frame::Kind::kData:
      return os << "data";
    case Frame::Kind::kEof:
      return os << "end of output";
    case Frame::Kind::kTimeout:
      return os << "timeout";
    case Frame::Kind::kBad:
      return os << "bad frame";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const Frame& frame) {
  os << frame.kind;
  switch (frame.kind) {
    case Frame::Kind::kControl:
      return os << " " << to_text(frame.body);
    case Frame::Kind::kData:
      return os << " stream " << frame.stream << ", " << frame.payload.size() << " bytes";
    case Frame::Kind::kBad:
      return os << ": " << frame.error;
    default:
      return os;
  }
}

// Returns nullopt when more bytes are needed and the input is not at eof. Otherwise it returns a
// frame and sets consumed to the number of bytes the caller should drop.
std::optional<Frame> decode_frame(std::span<const uint8_t> bytes, bool at_eof, size_t& consumed) {
  consumed = 0;
  if (bytes.size() < kFrameHeaderBytes) {
    if (!at_eof) return std::nullopt;
    if (bytes.empty()) return Frame{};
    consumed = bytes.size();
    return bad("truncated frame header");
  }
  const uint32_t length = get_u32_be(bytes);
  const uint8_t type = bytes[4];
  // Sizes are judged from the header alone, so an oversized frame is rejected before its body
  // arrives.
  if (type == kControlType && length > kMaxFrameBody) return bad("control frame too large");
  // A data body shorter than 4 bytes cannot hold the stream id.
  if (type == kDataType && (length < 4 || length > kMaxFrameBody)) {
    return bad("bad data frame length");
  }
  if (type != kControlType && type != kDataType) return bad("unknown frame type");
  // The buffer holds at least a full header here, so the subtraction cannot underflow. For
  // example, a length of 10 with only 6 body bytes present waits for more, or reports "early eof"
  // at eof.
  if (bytes.size() - kFrameHeaderBytes < length) {
    if (!at_eof) return std::nullopt;
    consumed = bytes.size();
    return bad("early eof");
  }
  consumed = kFrameHeaderBytes + length;
  Bytes body(bytes.begin() + kFrameHeaderBytes, bytes.begin() + static_cast<ptrdiff_t>(consumed));
  if (type == kControlType) return decode_control(std::move(body));
  Frame f;
  f.kind = Frame::Kind::kData;
  f.stream = get_u32_be(body);
  f.payload.assign(body.begin() + 4, body.end());
  // body keeps the whole frame body, stream id included, while payload holds only the bytes after
  // the id.
  f.body = std::move(body);
  return f;
}

}  // namespace host
