// Refusal counters: per endpoint and reason, how many connections and attempts were turned away.
// Each RefusalCounts is a Guarded map whose lock is held only for one update, copy or drain (see
// the lock order in node/node.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "guarded.h"

namespace p2p {

// Reasons a refusal is counted under.
inline constexpr std::string_view kRefusedHandshakeFailed = "handshake_failed";
inline constexpr std::string_view kRefusedPathNotAllowed = "path_not_allowed";
inline constexpr std::string_view kRefusedNotAllowed = "not_allowed";
inline constexpr std::string_view kRefusedOverBudget = "over_budget";
inline constexpr std::string_view kRefusedProtocolRetired = "protocol_retired";
inline constexpr std::string_view kRefusedDuplicate = "duplicate";
inline constexpr std::string_view kRefusedEndpointClosed = "endpoint_closed";

// Counts by reason text; keys in byte order.
using RefusalMap = std::map<std::string, std::uint64_t, std::less<>>;

// The counts of one map of an endpoint (recent or total), shared by the endpoint and its hook.
using RefusalCounts = Guarded<RefusalMap>;

// Adds 1 to the count of `reason` (a reason not present yet becomes 1).
void bump_refusal_counter(RefusalCounts& counts, std::string_view reason);

// A copy of the counts, left unchanged.
[[nodiscard]] RefusalMap copy_refusal_counts(const RefusalCounts& counts);

// Moves every count out, leaving the map empty.
[[nodiscard]] RefusalMap drain_refusal_counts(RefusalCounts& counts);

}  // namespace p2p
