// The stream gate's parser: one pass over each read, header words byte by byte, bodies in runs.
#include "streams/stream_gate.h"

#include <algorithm>

namespace p2p {

namespace {

// A length word of all ones starts a segmented frame instead of giving a plain length; it is
// checked before the size limit, so it never counts as too large.
constexpr std::uint32_t kSegmentedMarker = 0xFFFFFFFFu;

// Example: bytes {0, 0, 1, 0} give 256.
std::uint32_t big_endian(const std::array<std::uint8_t, 4>& word) {
  return (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
         (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]};
}

}  // namespace

// Emits the pending run as one forward whose bytes view `read`, so the outputs are valid only
// while the caller's buffer is. Moving begin to end lets the next run start where this one
// stopped.
void StreamGate::Pending::flush(std::span<const std::uint8_t> read,
                                std::vector<GateOutput>& outputs) {
  if (end == begin && forward.carried_length == 0) return;
  forward.bytes = read.subspan(begin, end - begin);
  outputs.emplace_back(forward);
  forward = GateForward{};
  begin = end;
}

// Example: when the word's last byte is at index 1 of this read, in_read is 2 and carried is 2.
// The first two bytes came from an earlier read and cannot be in this read's span, so they travel
// in carried_bytes. A zero length keeps the phase at Header, because the frame has no body.
bool StreamGate::take_plain_word(Pending& pending, std::size_t at, GateVerdict& verdict) {
  const std::uint32_t word = big_endian(header_);
  if (word == kSegmentedMarker) {
    if (segmented_seen_ >= budget_.max_segmented_frames) {
      verdict = GateVerdict::OverBudget;
      return false;
    }
    phase_ = GatePhase::Count;
    return true;
  }
  if (word > max_plain_frame_) {
    verdict = GateVerdict::FrameTooLarge;
    return false;
  }
  // The word's bytes before this read's `at - in_read + 1`: carried from earlier reads. Only the
  // first word of a read can have begun earlier, when nothing is pending yet.
  const std::size_t in_read = std::min<std::size_t>(at + 1, 4);
  const std::size_t carried = 4 - in_read;
  if (carried > 0) {
    for (std::size_t i = 0; i < carried; ++i) pending.forward.carried_bytes[i] = header_[i];
    pending.forward.carried_length = static_cast<std::uint8_t>(carried);
  }
  pending.add(at + 1 - in_read, in_read);
  if (word > 0) {
    phase_ = GatePhase::Body;
    remaining_ = word;
  }
  return true;
}

// The pending run is flushed before the announce so that outputs keep stream order. A zero total
// leaves no segment body, so parsing returns to Header at once.
bool StreamGate::take_length_word(std::span<const std::uint8_t> read, Pending& pending,
                                  std::vector<GateOutput>& outputs, GateVerdict& verdict) {
  const std::uint32_t length = big_endian(header_);
  lengths_.push_back(length);
  total_ += length;  // at most 255 lengths of 32 bits: no overflow in 64
  // The earlier lengths passed this check when they arrived, so only the new one can fail it.
  if (length > budget_.max_segment_len || total_ > budget_.max_total) {
    verdict = GateVerdict::OverBudget;
    return false;
  }
  if (lengths_.size() < expected_) return true;
  pending.flush(read, outputs);
  outputs.emplace_back(GateAnnounce{lengths_});
  ++segmented_seen_;
  if (total_ > 0) {
    phase_ = GatePhase::Body;
    remaining_ = total_;
  } else {
    phase_ = GatePhase::Header;
  }
  return true;
}

// After any failure, every later call returns the stored verdict and no outputs. Bytes taken
// before a violation are still flushed and forwarded.
GateResult StreamGate::feed(std::span<const std::uint8_t> bytes) {
  GateResult result;
  if (failed_ != GateVerdict::Ok) {
    result.verdict = failed_;
    return result;
  }
  Pending pending;
  std::size_t at = 0;
  bool ok = true;
  while (ok && at < bytes.size()) {
    switch (phase_) {
      case GatePhase::Header:
        header_[header_len_++] = bytes[at++];
        if (header_len_ == 4) {
          header_len_ = 0;
          ok = take_plain_word(pending, at - 1, result.verdict);
        }
        break;
      case GatePhase::Body: {
        // Example: with 10 body bytes remaining and 4 left in this read, the run is 4 and 6 carry
        // over to the next read.
        const std::size_t run =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
        pending.add(at, run);
        at += run;
        remaining_ -= run;
        if (remaining_ == 0) phase_ = GatePhase::Header;
        break;
      }
      case GatePhase::Count: {
        // The segment count is a single byte and must be from 1 to max_segments.
        const std::uint32_t count = bytes[at++];
        if (count == 0 || count > budget_.max_segments) {
          result.verdict = GateVerdict::OverBudget;
          ok = false;
          break;
        }
        lengths_.clear();
        total_ = 0;
        expected_ = count;
        phase_ = GatePhase::Lengths;
        break;
      }
      case GatePhase::Lengths:
        header_[header_len_++] = bytes[at++];
        if (header_len_ == 4) {
          header_len_ = 0;
          ok = take_length_word(bytes, pending, result.outputs, result.verdict);
        }
        break;
    }
  }
  pending.flush(bytes, result.outputs);
  failed_ = result.verdict;
  return result;
}

// Code 3 matches kOverBudgetCode; each verdict pairs its code with the reason string below.
std::uint32_t violation_code(GateVerdict verdict) {
  return verdict == GateVerdict::FrameTooLarge ? 1 : 3;
}

const char* violation_reason(GateVerdict verdict) {
  return verdict == GateVerdict::FrameTooLarge ? "frame_too_large" : "over_budget";
}

}  // namespace p2p
