// The per-address attempt table.
#include "conn/sources.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "sidecar_limits.h"

namespace p2p {

// An IPv4 address fills the first 4 of the 16 bytes, the rest stay zero and v6 stays false, so no
// IPv4 key equals an IPv6 key whose bytes happen to match; to_bytes carries no scope id.
SourceKey SourceKey::of(const asio::ip::address& address) {
  SourceKey key;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  } else {
    key.bytes = address.to_v6().to_bytes();
    key.v6 = true;
  }
  return key;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  // Hashes all 16 bytes and folds the v6 flag into the lowest bit.
  return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(key.v6);
}

bool count_source_attempt(SourceTable& table, const asio::ip::address& address,
                          std::chrono::steady_clock::time_point now, std::uint32_t limit) {
  // An entry whose first_seen lies after `now` stays: its age is negative.
  std::erase_if(table, [now](const auto& item) { return now - item.second.first_seen >= kSourceWindow; });
  // The test is > rather than >=, so the table can hold kMaxSources + 1 entries after an insert;
  // while it does, even known addresses are refused without being counted.
  if (table.size() > kMaxSources) return false;
  // An existing entry keeps its first_seen, so the window is fixed from its first attempt rather
  // than sliding.
  auto [it, inserted] = table.try_emplace(SourceKey::of(address), SourceEntry{now, 0});
  ++it->second.attempts;
  // The count goes on past the limit: with a limit of 20 the 21st attempt is counted and refused.
  return it->second.attempts <= limit;
}

bool check_source(Sources& sources, const asio::ip::address& address, std::uint32_t limit) {
  // The lock is held across both the clock read and the count.
  auto table = sources.lock();
  return count_source_attempt(*table, address, std::chrono::steady_clock::now(), limit);
}

}  // namespace p2p
