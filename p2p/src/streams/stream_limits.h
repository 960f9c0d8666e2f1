// The limits of one stream, chosen by the purpose of its connection's endpoint: the budget of
// segmented frames (checked for the host's direction by "stream.segments" and for the peer's by
// the stream gate) and the largest plain frame a peer may send. Plain values; any thread.
#pragma once

#include <cstdint>

#include "sidecar_limits.h"

namespace p2p {

// Limits of segmented frames in one direction of a stream.
struct SegmentBudget {
  std::uint64_t max_total = 0;             // bytes of one segmented frame, all segments
  std::uint32_t max_segments = 0;          // segments in one segmented frame
  std::uint32_t max_segment_len = 0;       // bytes of one segment
  std::uint32_t max_segmented_frames = 0;  // segmented frames per stream and direction
  friend bool operator==(const SegmentBudget&, const SegmentBudget&) = default;
};

struct StreamLimits {
  SegmentBudget budget;
  std::uint32_t max_plain_frame = 0;
  friend bool operator==(const StreamLimits&, const StreamLimits&) = default;
};

// The limits of a stream on an endpoint of purpose own (`own`) or team.
[[nodiscard]] constexpr StreamLimits stream_limits(bool own) {
  if (own) {
    return {{kOwnMaxSegmentedTotal, kOwnMaxSegments, kOwnMaxSegmentLen, kMaxSegmentedFrames},
            kOwnMaxPlainFrame};
  }
  return {{kTeamMaxSegmentedTotal, kTeamMaxSegments, kTeamMaxSegmentLen, kMaxSegmentedFrames},
          kTeamMaxPlainFrame};
}

}  // namespace p2p
