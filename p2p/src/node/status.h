// Refusal reports and the "status" command: the counting helpers the admission, accept and dial
// code call, the refusal reporter task, and the status entry of an endpoint. The reporter runs
// on the worker threads; the status handler on the main thread inside handle_control.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sidecar_limits.h"

namespace p2p {

struct Node;
struct NodeTables;
struct EndpointState;

// Counts one refusal of `reason` in the endpoint's recent map, then in its total map.
void count_refusal(EndpointState& endpoint, std::string_view reason);

// The number of connection records of the endpoint `name`, closing ones included. Takes and
// releases the tables lock.
[[nodiscard]] std::uint64_t count_endpoint_conns(Node& node, const std::string& name);

// The status entry of one endpoint. Requires: the tables lock held (as `tables`).
[[nodiscard]] nlohmann::json endpoint_status(const NodeTables& tables,
                                             const EndpointState& endpoint);

// "status": {"type":"status","id":<the request's "id" or null>,"endpoints":[entries]}.
asio::awaitable<void> handle_status(std::shared_ptr<Node> node, nlohmann::json frame);

// Every `period`, the first tick at once: empties each open endpoint's recent refusal counts
// into one "refused" log entry and event. Runs until its executor stops.
asio::awaitable<void> report_refusals_every(std::shared_ptr<Node> node,
                                            std::chrono::steady_clock::duration period);

// The refusal reporter of the process: report_refusals_every with kRefusalReportPeriod.
asio::awaitable<void> report_refusals(std::shared_ptr<Node> node);

}  // namespace p2p
