// The host link's frame format: the incremental decoder of the host's frames (bytes in, complete
// frames or the first error out) and the encoders of the sidecar's frames. Pure: no I/O, no
// clock, no lock; a decoder belongs to one byte stream and is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
// A data frame's payload (0 to kMaxDataPayload bytes): bytes of its own, or bytes lent from the
// buffer the decoder was fed (see FrameDecoder::feed), which its owner keeps valid for a stated
// time. Whoever keeps the payload beyond that time takes it as owned bytes.
class FramePayload {
 public:
  FramePayload() = default;
  explicit FramePayload(Bytes owned) : owned_(std::move(owned)) {}
  [[nodiscard]] static FramePayload lent(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return is_lent_ ? lent_ : owned_; }
  [[nodiscard]] std::size_t size() const { return bytes().size(); }
  [[nodiscard]] bool is_lent() const { return is_lent_; }
  // The bytes as a buffer of their own: moved out when owned, copied when lent.
  [[nodiscard]] Bytes take() &&;

 private:
  Bytes owned_;
  std::span<const std::uint8_t> lent_;
  bool is_lent_ = false;
};

// A data frame: host-facing stream id and payload.
struct DataFrame {
  std::uint32_t stream = 0;
  FramePayload payload;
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
  // How feed passes on a data payload that lies whole in the bytes it is given.
  enum class Payload {
    kCopy,  // copied into a buffer of the frame's own
    kLend,  // lent from those bytes (FramePayload::lent): the caller keeps them unchanged
            // until it is done with the frame
    kLendOrWait,  // as kLend, but a data payload that is not whole in those bytes is not taken
                  // at all: the caller offers its bytes again once more have followed them
  };
  // Takes bytes from the front of `bytes` up to the end of the next frame or the first error
  // and returns how many it took; takes none while a result waits to be taken. A payload that
  // arrives over several calls is always copied.
  std::size_t feed(std::span<const std::uint8_t> bytes, Payload payload = Payload::kCopy);
  // The completed frame or the error, if there is one; an error stays and is given again.
  [[nodiscard]] std::optional<HostFrame> take();
  // The input has ended: EndOfInput between frames, else "truncated frame header" (inside a
  // header) or "early eof" (inside a body), or the error already met.
  [[nodiscard]] HostFrame finish();
  // The size of the waiting frame's payload when it is lent (Payload::kLend): the last bytes
  // that feed took. 0 when no frame waits or its payload is its own.
  [[nodiscard]] std::size_t lent_bytes() const;
  // Bytes still missing to complete the current header, or the body once the header is in; 0
  // while a result waits.
  [[nodiscard]] std::size_t missing() const;

 private:
  void fail(FrameErrorKind kind, std::string description);
  void check_header();
  void complete_frame();
  void start_next_frame();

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

// One frame on its way to standard output, as up to three runs of bytes written back to back:
// `head` (a data frame's header and the first bytes of its payload), `owned` (an encoded frame
// of its own) and `lent`, bytes that `owner` keeps alive (a peer's read, shared by every frame
// cut from it), so that a peer's bytes reach the pipe without a copy.
struct OutFrame {
  static constexpr std::size_t kMaxHead = kFrameHeaderBytes + kStreamIdBytes + 3;

  OutFrame() = default;
  OutFrame(Bytes encoded) : owned(std::move(encoded)) {}  // NOLINT: an encoded frame is one

  std::array<std::uint8_t, kMaxHead> head{};
  std::uint8_t head_length = 0;
  Bytes owned;
  std::shared_ptr<const Bytes> owner;
  std::span<const std::uint8_t> lent;

  // The three runs in order (some may be empty).
  [[nodiscard]] std::array<std::span<const std::uint8_t>, 3> runs() const {
    return {std::span(head).first(head_length), std::span<const std::uint8_t>(owned), lent};
  }
  [[nodiscard]] std::size_t size() const { return head_length + owned.size() + lent.size(); }
  // The frame's bytes in one buffer of their own.
  [[nodiscard]] Bytes flatten() const;
};

// The data frames for `stream` whose payloads, of at most kMaxDataPayload bytes each, carry
// `carried` (at most 3 bytes, copied) and then `lent`, which `owner` keeps alive; none when both
// are empty.
[[nodiscard]] std::vector<OutFrame> lend_data_frames(std::uint32_t stream,
                                                     std::span<const std::uint8_t> carried,
                                                     const std::shared_ptr<const Bytes>& owner,
                                                     std::span<const std::uint8_t> lent);

}  // namespace p2p
