// The host link frames of lorquin-p2p as the host side sees them: encoders (also of malformed
// frames, for tests of the program's reader) and an I/O-free decoder of the program's output.
// Plain functions and values; no state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kControlType = 0;
inline constexpr uint8_t kDataType = 1;
inline constexpr size_t kFrameHeaderBytes = 5;
// The largest body either side may send (control text or stream id plus payload).
inline constexpr uint32_t kMaxFrameBody = 65536;

Bytes to_bytes(std::string_view text);
std::string to_text(std::span<const uint8_t> bytes);

// The 5 header bytes alone: `body_length` big-endian, then `type`. Lets a test announce a length
// that the body does not have.
Bytes frame_header(uint32_t body_length, uint8_t type);
// A whole frame with any type byte and any body; the header counts the body.
Bytes encode_frame(uint8_t type, std::span<const uint8_t> body);
// A control frame holding `message` as compact JSON text. Throws nlohmann::json::type_error for
// strings that are not valid UTF-8 (send those with encode_control_body).
Bytes encode_control(const nlohmann::json& message);
// A control frame holding `body` as it is: any text, valid JSON or not.
Bytes encode_control_body(std::string_view body);
// A data frame: stream id big-endian, then the payload.
Bytes encode_data(uint32_t stream, std::span<const uint8_t> payload);
Bytes encode_data(uint32_t stream, std::string_view payload);

// One frame read from the program, or why none was read.
struct Frame {
  enum class Kind {
    kControl,  // `control` holds the object, `body` its text
    kData,     // `stream` and `payload`; `body` is the whole body
    kEof,      // the output ended at a frame boundary
    kTimeout,  // the deadline passed first; the bytes read so far stay for the next call
    kBad,      // not a well-formed frame (`error` says why); the output cannot be read further
  };
  Kind kind = Kind::kEof;
  nlohmann::json control;
  uint32_t stream = 0;
  Bytes payload;
  Bytes body;
  std::string error;

  bool is_control() const { return kind == Kind::kControl; }
  bool is_data() const { return kind == Kind::kData; }
  // The control message's "type" when it is a string, else "".
  std::string type() const;
};

// Short human-readable forms, for test failure messages.
std::ostream& operator<<(std::ostream& os, Frame::Kind kind);
std::ostream& operator<<(std::ostream& os, const Frame& frame);

// Decodes the frame at the front of `bytes`. Returns nullopt when more bytes are needed (the
// header checks run as soon as 5 bytes are there, so a bad header is reported at once); otherwise
// the frame (kControl, kData or kBad) with `consumed` set to the bytes it took. With `at_eof`,
// bytes that cannot become a frame give kBad ("truncated frame header" or "early eof"), and an
// empty input gives kEof. The checks are those that the program applies to the host's frames:
// a control body of at most 65536 bytes holding one JSON object (whitespace around it allowed),
// a data body of 4 to 65536 bytes, type 0 or 1.
std::optional<Frame> decode_frame(std::span<const uint8_t> bytes, bool at_eof, size_t& consumed);

}  // namespace host
