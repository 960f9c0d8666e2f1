// The host link's frame format: the incremental decoder of the host's frames (bytes in, complete
// frames or the first error out) and the encoders of the sidecar's frames. Pure: no I/O, no
// clock, no lock; a decoder belongs to one byte stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/json.h"
#include "sidecar_limits.h"

namespace p2p {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kControlFrameType = 0;
inline constexpr std::uint8_t kDataFrameType = 1;

// A control frame's JSON object.
struct ControlFrame {
  Json object;
};
// A data frame: host-facing stream id and payload (0 to kMaxDataPayload bytes).
struct DataFrame {
  std::uint32_t stream = 0;
  Bytes payload;
};
// Standard input ended cleanly at a frame boundary.
struct EndOfInput {};

enum class FrameErrorKind {
  kInvalidData,    // a malformed frame
  kUnexpectedEof,  // "early eof": the input ended inside a body
  kRead,           // reading standard input failed; the description is the system's
  kCancelled,      // the read_host_frame call was cancelled (its result is not a frame)
};
struct FrameError {
  FrameErrorKind kind = FrameErrorKind::kInvalidData;
  std::string description;
};

// One decoded frame from the host.
using HostFrame = std::variant<ControlFrame, DataFrame, EndOfInput, FrameError>;

// Decodes the host's byte stream, split anywhere, into frames. Errors, with their texts:
// "truncated frame header", "control frame too large", "bad data frame length", "unknown frame
// type", "control frame is not JSON", "control frame is not an object" (kInvalidData) and
// "early eof" (kUnexpectedEof). A header's length and type are checked as soon as its 5 bytes
// are in, before any body byte. The first error is final: the decoder takes nothing after it.
class FrameDecoder {
 public:
  // Takes bytes from the front of `bytes` up to the end of the next frame or the first error
  // and returns how many it took; takes none while a result waits to be taken.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // The completed frame or the error, if there is one; an error stays and is given again.
  [[nodiscard]] std::optional<HostFrame> take();
  // The input has ended: EndOfInput between frames, else "truncated frame header" (inside a
  // header) or "early eof" (inside a body), or the error already met.
  [[nodiscard]] HostFrame finish();
  // Bytes still missing to complete the current header, or the body once the header is in; 0
  // while a result waits.
  [[nodiscard]] std::size_t missing() const;

 private:
  void fail(FrameErrorKind kind, std::string description);
  void check_header();
  void complete_frame();

  // The header, then for a data frame the stream id: the fixed part in front of the bytes kept
  // in `body_`.
  std::uint8_t prefix_[kFrameHeaderBytes + kStreamIdBytes] = {};
  std::size_t prefix_have_ = 0;
  std::size_t prefix_need_ = kFrameHeaderBytes;
  std::uint32_t length_ = 0;  // the body length of the header
  std::uint8_t type_ = 0;
  Bytes body_;  // the control body, or the data payload
  std::optional<HostFrame> ready_;
  std::optional<FrameError> error_;
};

// Encodes a control frame around `json_text` (no length check).
[[nodiscard]] Bytes encode_control_frame(std::string_view json_text);
// Encodes a data frame; requires payload.size() <= kMaxDataPayload.
[[nodiscard]] Bytes encode_data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload);

}  // namespace p2p
