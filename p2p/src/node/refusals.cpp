// Refusal counters.
#include "node/refusals.h"

#include <utility>

namespace p2p {

void bump_refusal_counter(RefusalCounts& counts, std::string_view reason) {
  const std::lock_guard lock(counts.mu);
  auto it = counts.counts.find(reason);
  if (it == counts.counts.end()) it = counts.counts.emplace(std::string(reason), 0).first;
  ++it->second;
}

RefusalMap copy_refusal_counts(const RefusalCounts& counts) {
  const std::lock_guard lock(counts.mu);
  return counts.counts;
}

RefusalMap drain_refusal_counts(RefusalCounts& counts) {
  const std::lock_guard lock(counts.mu);
  return std::exchange(counts.counts, {});
}

}  // namespace p2p
