// The home relay choice and the reconnect backoff.
#include "relay/home_relay.h"

#include <algorithm>

namespace mesh::relay {
namespace {

// An unmeasured round trip sorts as UINT64_MAX, so any measured connected relay beats it, and two
// unmeasured relays tie.
std::uint64_t rtt_or_max(const LinkStatus& s) { return s.rtt_ns.value_or(UINT64_MAX); }

}  // namespace

std::optional<std::size_t> choose_home(std::span<const LinkStatus> links,
                                       std::optional<std::size_t> current) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].connected) continue;
    // Strict less-than keeps the earlier index on a tie, e.g. two relays at 10 ms give index 0.
    if (!best || rtt_or_max(links[i]) < rtt_or_max(links[*best])) best = i;
  }
  // A current index that is out of range or no longer connected is dropped, and the fastest
  // connected relay is returned, or none.
  if (!current || *current >= links.size() || !links[*current].connected) return best;
  const auto& home = links[*current];
  // Cross-multiplied to stay in integers: best*3 < home*2. For a home at 30 ms and a best at 10
  // ms, 30 < 60, so the home moves; for 10 ms against 8 ms, 24 < 20 fails, so it stays.
  if (best && *best != *current && links[*best].rtt_ns &&
      (!home.rtt_ns ||
       *links[*best].rtt_ns * kSwitchDenominator < *home.rtt_ns * kSwitchNumerator)) {
    return best;
  }
  return current;
}

std::uint64_t backoff_ns(unsigned failures, double jitter) {
  std::uint64_t base = kBackoffFirstNs;
  // Doubling stops once the base reaches the maximum, so a large failure count cannot overflow;
  // failures = 3 gives 250 ms doubled to 2 s.
  for (unsigned i = 0; i < failures && base < kBackoffMaxNs; ++i) base *= 2;
  base = std::min(base, kBackoffMaxNs);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // The lower half is fixed and the upper half scales with jitter: 2 s gives a wait from 1 s to 2
  // s.
  return base / 2 + static_cast<std::uint64_t>(static_cast<double>(base / 2) * jitter);
}

}  // namespace mesh::relay
