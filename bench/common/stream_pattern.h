// The bytes the benchmarks' streams carry: stream offset `o` holds pattern()[o % kPeriod], so a
// receiver checks every byte on arrival without keeping what was sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace bench {

inline constexpr std::size_t kPeriod = (1 << 20) + 7;

// Two periods, so any window of up to kPeriod bytes is contiguous.
inline const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(2 * kPeriod);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kPeriod; ++i) v[i] = static_cast<std::uint8_t>(rng());
    std::copy(v.begin(), v.begin() + kPeriod, v.begin() + kPeriod);
    return v;
  }();
  return p;
}

// The `len` bytes expected at stream offset `offset` (len at most kPeriod).
inline std::span<const std::uint8_t> expected(std::uint64_t offset, std::size_t len) {
  return std::span(pattern()).subspan(static_cast<std::size_t>(offset % kPeriod), len);
}

}  // namespace bench
