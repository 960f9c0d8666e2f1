// The choices a relay client makes without I/O: which connected relay is the home relay, and
// how long to wait before connecting to a relay again. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mesh::relay {

struct LinkStatus {
  bool connected = false;
  std::optional<std::uint64_t> rtt_ns;  // the latest measured round trip, once measured
};

// A connected relay with a round trip below this share of the home relay's replaces it; less
// of a difference leaves the home relay where it is, so it does not flap.
inline constexpr std::uint64_t kSwitchNumerator = 2;
inline constexpr std::uint64_t kSwitchDenominator = 3;

// The index of the home relay among `links`, given the `current` one: the current home while
// it is connected, unless another connected relay is clearly faster; otherwise the connected
// relay with the lowest round trip (unmeasured counts as slowest; ties go to the lower index).
// None when no relay is connected.
[[nodiscard]] std::optional<std::size_t> choose_home(std::span<const LinkStatus> links,
                                                     std::optional<std::size_t> current);

// First and longest wait between connection attempts to one relay.
inline constexpr std::uint64_t kBackoffFirstNs = 250'000'000;
inline constexpr std::uint64_t kBackoffMaxNs = 30'000'000'000;

// The wait before connection attempt `failures` + 1 after `failures` failed ones in a row: a
// base doubling from kBackoffFirstNs up to kBackoffMaxNs, of which the upper half is scaled by
// `jitter` in [0, 1], so clients that lost the same relay do not come back all at once.
[[nodiscard]] std::uint64_t backoff_ns(unsigned failures, double jitter);

}  // namespace mesh::relay
