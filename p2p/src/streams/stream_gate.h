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

// Bytes to forward to the host as data, without a copy of the read: first `carried`, the bytes of
// a plain length begun in an earlier read (only in a read's first output), then `bytes`, one run
// of the read's own bytes (valid as long as the buffer that was fed).
struct GateForward {
  std::array<std::uint8_t, 3> carried_bytes{};
  std::uint8_t carried_length = 0;
  std::span<const std::uint8_t> bytes;

  [[nodiscard]] std::span<const std::uint8_t> carried() const {
    return std::span(carried_bytes).first(carried_length);
  }
  [[nodiscard]] std::size_t size() const { return carried_length + bytes.size(); }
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
  // is not looked at). Header words may be split across reads; forwarded bytes are lent from
  // `bytes`, never copied (but for a length's carried bytes). After a violation the gate takes nothing more: each later call returns the same
  // verdict and no outputs.
  [[nodiscard]] GateResult feed(std::span<const std::uint8_t> bytes);

  [[nodiscard]] GatePhase phase() const { return phase_; }
  [[nodiscard]] std::uint32_t segmented_seen() const { return segmented_seen_; }

 private:
  // The run of forwarded bytes that one feed collects: the carried bytes of a plain length and
  // then [begin, end) of the read.
  struct Pending {
    GateForward forward;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Adds read bytes [at, at + n), which follow the run's bytes in the read.
    void add(std::size_t at, std::size_t n) {
      if (end == begin && forward.carried_length == 0) begin = at;
      end = at + n;
    }
    // Moves the run, if any, into one Forward at the end of `outputs`.
    void flush(std::span<const std::uint8_t> read, std::vector<GateOutput>& outputs);
  };

  // A complete header word in `header_` (phase Header or Lengths), its last byte at `at`; false
  // on a violation.
  bool take_plain_word(Pending& pending, std::size_t at, GateVerdict& verdict);
  bool take_length_word(std::span<const std::uint8_t> read, Pending& pending,
                        std::vector<GateOutput>& outputs, GateVerdict& verdict);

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
