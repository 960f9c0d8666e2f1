// The per-address attempt table of an endpoint (`sources`): for each remote IP address, a fixed
// window of counted validated direct attempts. Only the accept loop uses it, under the table's
// own mutex (a leaf lock).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <asio/ip/address.hpp>

#include "guarded.h"

namespace p2p {

// A remote IP address as the table's key: IPv4 (4 bytes) or IPv6 (16 bytes), never equal to each
// other; the port, flow information and scope id are not part of it.
struct SourceKey {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  static SourceKey of(const asio::ip::address& address);
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const noexcept;
};

// One remote address's attempt window.
struct SourceEntry {
  std::chrono::steady_clock::time_point first_seen;  // the window's first counted attempt
  std::uint32_t attempts = 0;                        // counted attempts, refused ones included
};

using SourceTable = std::unordered_map<SourceKey, SourceEntry, SourceKeyHash>;
using Sources = Guarded<SourceTable>;

// The per-address check of one validated direct attempt from `address` at `now`: sweeps entries
// whose window of kSourceWindow has passed, refuses when more than kMaxSources entries remain
// (counting nothing), else counts the attempt. True when it passes: the address has made at most
// `limit` attempts in its window. Requires: the table's lock held (as `table`).
[[nodiscard]] bool count_source_attempt(SourceTable& table, const asio::ip::address& address,
                                        std::chrono::steady_clock::time_point now,
                                        std::uint32_t limit);

// count_source_attempt under the table's lock, with the clock read once under it.
[[nodiscard]] bool check_source(Sources& sources, const asio::ip::address& address,
                                std::uint32_t limit);

}  // namespace p2p
