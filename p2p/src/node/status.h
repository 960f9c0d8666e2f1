// The "status" command: the status entry of an endpoint and the handler, which runs on the main
// thread inside handle_control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace p2p {

struct Node;
struct NodeTables;
struct EndpointState;

// The number of connection records of the endpoint `name`, closing ones included. Takes and
// releases the tables lock.
[[nodiscard]] std::uint64_t count_endpoint_conns(Node& node, const std::string& name);

// The status entry of one endpoint. Requires: the tables lock held (as `tables`); takes the
// endpoint's refusal lock and gate read lock in turn.
[[nodiscard]] nlohmann::json endpoint_status(const NodeTables& tables,
                                             const EndpointState& endpoint);

// "status": {"type":"status","id":<the request's "id" or null>,"endpoints":[entries]}.
asio::awaitable<void> handle_status(std::shared_ptr<Node> node, nlohmann::json frame);

}  // namespace p2p
