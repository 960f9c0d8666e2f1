// The stream gate: checks the bytes a peer sends on one stream against the peer stream format and
// the stream's limits, and says what reaches the host. I/O-free; one gate per stream reader, used
// from one task at a time.
//
// Peer stream format: frames back to back. A plain frame is a 4-byte big-endian length L (not
// FF FF FF FF, at most max_plain_frame) and L body bytes; the host gets it whole, length included.
// A segmented frame is the marker FF FF FF FF, a count byte N (1 to max_segments), N big-endian
// 4-byte lengths (each at most max_segment_len, their sum T at most max_total) and T payload
// bytes; the host gets the lengths as an announcement and then the payload, without the header.
// At most max_segmented_frames segmented frames per stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "streams/stream_limits.h"

namespace p2p {

enum class GatePhase : std::uint8_t {
  Header,   // collecting a plain length or the marker
  Body,     // `remaining` bytes of a body or payload still to come
  Count,    // the next byte is the segment count
  Lengths,  // collecting `expected` segment lengths
};

enum class GateVerdict : std::uint8_t { Ok, FrameTooLarge, OverBudget };

// Bytes to forward to the host as data.
struct GateForward {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const GateForward&, const GateForward&) = default;
};
// A segmented frame's header was accepted: its lengths, in order.
struct GateAnnounce {
  std::vector<std::uint32_t> lengths;
  friend bool operator==(const GateAnnounce&, const GateAnnounce&) = default;
};
using GateOutput = std::variant<GateForward, GateAnnounce>;

struct GateResult {
  std::vector<GateOutput> outputs;  // in byte order; never two Forwards in a row
  GateVerdict verdict = GateVerdict::Ok;
};

class StreamGate {
 public:
  StreamGate(SegmentBudget budget, std::uint32_t max_plain_frame)
      : budget_(budget), max_plain_frame_(max_plain_frame) {}

  // Takes the bytes of one read. Ok when every byte was accepted; otherwise the violation that
  // stopped the gate at its byte, with the outputs of the bytes before it (the rest of the read
  // is not looked at). Header words may be split across reads; body bytes are copied in one run
  // per read. After a violation the gate takes nothing more: each later call returns the same
  // verdict and no outputs.
  [[nodiscard]] GateResult feed(std::span<const std::uint8_t> bytes);

  [[nodiscard]] GatePhase phase() const { return phase_; }
  [[nodiscard]] std::uint32_t segmented_seen() const { return segmented_seen_; }

 private:
  // A complete header word in `header_` (phase Header or Lengths); false on a violation.
  bool take_plain_word(std::vector<std::uint8_t>& pending, GateVerdict& verdict);
  bool take_length_word(std::vector<std::uint8_t>& pending, std::vector<GateOutput>& outputs,
                        GateVerdict& verdict);

  GatePhase phase_ = GatePhase::Header;
  std::vector<std::uint32_t> lengths_;
  SegmentBudget budget_;
  std::uint64_t remaining_ = 0;  // phase Body
  std::uint64_t total_ = 0;      // phase Lengths: sum of lengths_
  std::uint32_t expected_ = 0;   // phase Lengths: the count
  std::uint32_t header_len_ = 0;
  std::uint32_t max_plain_frame_;
  std::array<std::uint8_t, 4> header_{};
  std::uint32_t segmented_seen_ = 0;
  GateVerdict failed_ = GateVerdict::Ok;
};

// The stop code and "reason" of a violation: 1 "frame_too_large", 3 "over_budget".
[[nodiscard]] std::uint32_t violation_code(GateVerdict verdict);
[[nodiscard]] const char* violation_reason(GateVerdict verdict);

}  // namespace p2p
