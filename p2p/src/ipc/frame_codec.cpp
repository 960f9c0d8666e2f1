// The host link's frame decoder and encoders.
#include "ipc/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2p {
namespace {

// Big-endian: the bytes 00 00 01 02 give 258.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The error text for a header with body length `length` and type `type`; none when the header
// is acceptable.
std::optional<std::string_view> check_frame_header(std::uint32_t length, std::uint8_t type) {
  // A control body may be empty here, which fails later as not JSON; a data body must at least
  // hold the stream id.
  switch (type) {
    case kControlFrameType:
      if (length > kMaxControlBody) return "control frame too large";
      return std::nullopt;
    case kDataFrameType:
      if (length < kStreamIdBytes || length > kMaxDataBody) return "bad data frame length";
      return std::nullopt;
    default:
      return "unknown frame type";
  }
}

}  // namespace

FramePayload FramePayload::lent(std::span<const std::uint8_t> bytes) {
  FramePayload payload;
  payload.lent_ = bytes;
  payload.is_lent_ = true;
  return payload;
}

// A lent span points into the caller's buffer, which may change after the frame is handled, so it
// is copied; an owned buffer is simply moved.
Bytes FramePayload::take() && {
  if (is_lent_) return Bytes(lent_.begin(), lent_.end());
  return std::move(owned_);
}

std::size_t FrameDecoder::feed(std::span<const std::uint8_t> bytes, Payload payload) {
  std::size_t used = 0;
  // A waiting frame or an error stops the loop, so feed takes no byte until take has removed the
  // result.
  while (!ready_ && !error_ && used < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(used);
    // Prefix phase: the 5 header bytes, then, for a data frame, the stream id that check_header
    // added to prefix_need_.
    if (prefix_have_ < prefix_need_) {
      const std::size_t n = std::min(prefix_need_ - prefix_have_, rest.size());
      std::memcpy(prefix_ + prefix_have_, rest.data(), n);
      prefix_have_ += n;
      used += n;
      // prefix_need_ still equal to the header size means the stream id is not yet counted, so
      // each header is checked exactly once.
      if (prefix_have_ == kFrameHeaderBytes && prefix_need_ == kFrameHeaderBytes) {
        check_header();
      } else if (prefix_have_ == prefix_need_ && missing() == 0) {
        complete_frame();  // a data frame with an empty payload
      }
      continue;
    }
    const std::size_t n = std::min(missing(), rest.size());
    // Lending is only possible while no payload byte has been copied; once part is in body_, the
    // rest must join it.
    if (payload != Payload::kCopy && type_ == kDataFrameType && body_.empty()) {
      // Example: data(9, "payload") fed whole lends the last 7 bytes of the input as the payload.
      if (n == missing()) {
        ready_ =
            DataFrame{read_be32(prefix_ + kFrameHeaderBytes), FramePayload::lent(rest.first(n))};
        used += n;
        start_next_frame();
        continue;
      }
      // Nothing of the payload is taken and missing() stays the full payload size: in the test, 9
      // prefix bytes are taken, 6 stay missing and are lent later.
      if (payload == Payload::kLendOrWait) break;
    }
    // Reserving the whole remainder at once keeps later pieces from reallocating the buffer.
    body_.reserve(body_.size() + missing());
    body_.insert(body_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    used += n;
    if (missing() == 0) complete_frame();
  }
  return used;
}

void FrameDecoder::check_header() {
  length_ = read_be32(prefix_);
  type_ = prefix_[4];
  if (std::optional<std::string_view> error = check_frame_header(length_, type_)) {
    fail(FrameErrorKind::kInvalidData, std::string(*error));
    return;
  }
  if (type_ == kDataFrameType) prefix_need_ += kStreamIdBytes;
  // A control header of length 0 completes at once and then fails as not JSON.
  if (prefix_need_ == kFrameHeaderBytes && length_ == 0) complete_frame();
}

void FrameDecoder::complete_frame() {
  if (type_ == kDataFrameType) {
    ready_ = DataFrame{read_be32(prefix_ + kFrameHeaderBytes), FramePayload(std::move(body_))};
  } else {
    std::optional<Json> value =
        parse_json(std::string_view(reinterpret_cast<const char*>(body_.data()), body_.size()));
    if (!value) {
      fail(FrameErrorKind::kInvalidData, "control frame is not JSON");
    } else if (!value->is_object()) {
      fail(FrameErrorKind::kInvalidData, "control frame is not an object");
    } else {
      ready_ = ControlFrame{std::move(*value)};
    }
    // The body may hold a secret key; its bytes are wiped before the buffer is released.
    if (!body_.empty()) std::memset(body_.data(), 0, body_.size());
  }
  // ready_ or error_ stay set; only the position in the stream is reset for the next header.
  start_next_frame();
}

void FrameDecoder::start_next_frame() {
  // Assigning a new vector drops the moved-from or wiped buffer together with its capacity, which
  // clear() would keep.
  body_ = Bytes();
  prefix_have_ = 0;
  prefix_need_ = kFrameHeaderBytes;
}

void FrameDecoder::fail(FrameErrorKind kind, std::string description) {
  error_ = FrameError{kind, std::move(description)};
}

std::optional<HostFrame> FrameDecoder::take() {
  // The error is returned without being cleared, so every later call repeats it.
  if (error_) return HostFrame(*error_);
  return std::exchange(ready_, std::nullopt);
}

HostFrame FrameDecoder::finish() {
  if (std::optional<HostFrame> result = take()) return std::move(*result);
  // No byte of a new frame has arrived, so the input ended between frames.
  if (prefix_have_ == 0) return EndOfInput{};
  if (prefix_have_ < kFrameHeaderBytes) {
    fail(FrameErrorKind::kInvalidData, "truncated frame header");
  } else {
    fail(FrameErrorKind::kUnexpectedEof, "early eof");
  }
  return *error_;
}

std::size_t FrameDecoder::lent_bytes() const {
  const auto* data = ready_ ? std::get_if<DataFrame>(&*ready_) : nullptr;
  return data != nullptr && data->payload.is_lent() ? data->payload.size() : 0;
}

std::size_t FrameDecoder::missing() const {
  if (ready_ || error_) return 0;
  if (prefix_have_ < kFrameHeaderBytes) return kFrameHeaderBytes - prefix_have_;
  // The header is in: the rest of the frame, stream id included.
  return length_ - (prefix_have_ - kFrameHeaderBytes) - body_.size();
}

namespace {

Bytes encode_frame(std::uint8_t type, std::size_t body_bytes) {
  // The body is zero-filled here and overwritten by the caller.
  Bytes frame(kFrameHeaderBytes + body_bytes);
  put_be32(frame.data(), static_cast<std::uint32_t>(body_bytes));
  frame[4] = type;
  return frame;
}

}  // namespace

Bytes encode_control_frame(std::string_view json_text) {
  Bytes frame = encode_frame(kControlFrameType, json_text.size());
  std::memcpy(frame.data() + kFrameHeaderBytes, json_text.data(), json_text.size());
  return frame;
}

Bytes encode_data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload) {
  Bytes frame = encode_frame(kDataFrameType, kStreamIdBytes + payload.size());
  put_be32(frame.data() + kFrameHeaderBytes, stream);
  // memcpy with a null pointer is undefined even for zero bytes, and an empty span may have one.
  if (!payload.empty()) {
    std::memcpy(frame.data() + kFrameHeaderBytes + kStreamIdBytes, payload.data(),
                payload.size());
  }
  return frame;
}

Bytes OutFrame::flatten() const {
  Bytes out;
  out.reserve(size());
  for (const std::span<const std::uint8_t> run : runs()) out.insert(out.end(), run.begin(), run.end());
  return out;
}

std::vector<OutFrame> lend_data_frames(std::uint32_t stream,
                                       std::span<const std::uint8_t> carried,
                                       const std::shared_ptr<const Bytes>& owner,
                                       std::span<const std::uint8_t> lent) {
  std::vector<OutFrame> frames;
  // Rounds up: 3 carried and 2*kMaxDataPayload lent need 3 frames.
  frames.reserve((carried.size() + lent.size() + kMaxDataPayload - 1) / kMaxDataPayload);
  // Carried bytes alone still give one frame, with n equal to 0.
  while (!carried.empty() || !lent.empty()) {
    // Carried bytes come first in the first frame: with 3 carried and kMaxDataPayload-2 lent, n is
    // kMaxDataPayload-3, then 1.
    const std::size_t n = std::min(lent.size(), kMaxDataPayload - carried.size());
    OutFrame& frame = frames.emplace_back();
    std::uint8_t* head = frame.head.data();
    // The length field counts the stream id as well as the payload.
    put_be32(head, static_cast<std::uint32_t>(kStreamIdBytes + carried.size() + n));
    head[4] = kDataFrameType;
    put_be32(head + kFrameHeaderBytes, stream);
    std::copy(carried.begin(), carried.end(), head + kFrameHeaderBytes + kStreamIdBytes);
    frame.head_length =
        static_cast<std::uint8_t>(kFrameHeaderBytes + kStreamIdBytes + carried.size());
    // Every frame holds its own reference, so owner's use count rises by the number of frames.
    frame.owner = owner;
    frame.lent = lent.first(n);
    // Only the first frame carries the copied bytes.
    carried = {};
    lent = lent.subspan(n);
  }
  return frames;
}

}  // namespace p2p
