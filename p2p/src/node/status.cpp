// The status reply.
#include "node/status.h"

#include <utility>

#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "node/endpoint.h"
#include "node/node.h"
#include "node/refusals.h"

namespace p2p {

namespace {

// The connection records of the endpoint `name`, closing ones included.
std::uint64_t conns_of(const NodeTables& tables, const std::string& name) {
  std::uint64_t count = 0;
  for (const auto& [id, conn] : tables.conns) {
    if (conn.endpoint == name) ++count;
  }
  return count;
}

// The status reply, built under the tables lock so its entries form one view of the tables.
nlohmann::json status_reply(Node& node, const nlohmann::json& request) {
  const Json* id = find_field(request, "id");
  nlohmann::json entries = nlohmann::json::array();
  {
    auto tables = node.tables.lock();
    for (const auto& [name, endpoint] : tables->endpoints) {
      entries.push_back(endpoint_status(*tables, *endpoint));
    }
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["type"] = "status";
  reply["id"] = id != nullptr ? *id : nlohmann::json(nullptr);
  reply["endpoints"] = std::move(entries);
  return reply;
}

}  // namespace

std::uint64_t count_endpoint_conns(Node& node, const std::string& name) {
  return conns_of(*node.tables.lock(), name);
}

nlohmann::json endpoint_status(const NodeTables& tables, const EndpointState& endpoint) {
  const std::uint64_t conns = conns_of(tables, endpoint.name);
  std::uint64_t streams = 0;
  for (const auto& [id, stream] : tables.streams) {
    const auto conn = tables.conns.find(stream.conn);
    if (conn != tables.conns.end() && conn->second.endpoint == endpoint.name) ++streams;
  }
  const RefusalMap refused = copy_refusal_counts(*endpoint.refused_total);
  const std::uint64_t generation = endpoint.gate->read()->generation.value_or(0);
  nlohmann::json entry = nlohmann::json::object();
  entry["endpoint"] = endpoint.name;
  entry["endpointId"] = endpoint.id.to_hex();
  entry["generation"] = generation;
  entry["conns"] = conns;
  entry["streams"] = streams;
  entry["pending"] = endpoint.pending.load();
  entry["refused"] = refusal_counts_json(refused);
  return entry;
}

asio::awaitable<void> handle_status(std::shared_ptr<Node> node, nlohmann::json frame) {
  nlohmann::json reply = status_reply(*node, frame);
  co_await send_control(node->frames, std::move(reply));
}

}  // namespace p2p
