// Refusal counters and their reporter: per endpoint and reason, how many connections and attempts
// were turned away, and the task that reports the recent counts. Each RefusalCounts is a Guarded
// map whose lock is held only for one update, copy or drain (see the lock order in node/node.h);
// the reporter runs on the worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "guarded.h"
#include "ipc/json.h"

namespace p2p {

struct Node;
struct EndpointState;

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

// The counts as a JSON object {reason: count}.
[[nodiscard]] Json refusal_counts_json(const RefusalMap& counts);

// Counts one refusal of `reason` in the endpoint's recent map, then in its total map.
void count_refusal(EndpointState& endpoint, std::string_view reason);

// Every `period`, the first tick at once: empties each open endpoint's recent refusal counts
// into one "refused" log entry and event. Runs until its executor stops.
asio::awaitable<void> report_refusals_every(std::shared_ptr<Node> node,
                                            std::chrono::steady_clock::duration period);

// The refusal reporter of the process: report_refusals_every with kRefusalReportPeriod.
asio::awaitable<void> report_refusals(std::shared_ptr<Node> node);

}  // namespace p2p
