// Refusal counters.
#include "node/refusals.h"

#include <utility>

namespace p2p {

void bump_refusal_counter(RefusalCounts& counts, std::string_view reason) {
  auto map = counts.lock();
  auto it = map->find(reason);
  if (it == map->end()) it = map->emplace(std::string(reason), 0).first;
  ++it->second;
}

RefusalMap copy_refusal_counts(const RefusalCounts& counts) { return *counts.read(); }

RefusalMap drain_refusal_counts(RefusalCounts& counts) {
  return std::exchange(*counts.lock(), {});
}

}  // namespace p2p
