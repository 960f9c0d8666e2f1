// Refusal reports and the status reply.
#include "node/status.h"

#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/endpoint.h"
#include "node/node.h"
#include "node/refusals.h"

namespace p2p {

void count_refusal(EndpointState& endpoint, std::string_view reason) {
  bump_refusal_counter(*endpoint.refused_recent, reason);
  bump_refusal_counter(*endpoint.refused_total, reason);
}

std::uint64_t count_endpoint_conns(Node& node, const std::string& name) {
  auto tables = node.tables.lock();
  std::uint64_t count = 0;
  for (const auto& [id, conn] : tables->conns) {
    if (conn.endpoint == name) ++count;
  }
  return count;
}

namespace {

nlohmann::json counts_object(const RefusalMap& counts) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [reason, count] : counts) object[reason] = count;
  return object;
}

nlohmann::json refused_log_fields(const std::string& name, const RefusalMap& counts) {
  nlohmann::json fields = nlohmann::json::object();
  fields["endpoint"] = name;
  fields["counts"] = counts_object(counts);
  return fields;
}

nlohmann::json refused_event(const std::string& name, const RefusalMap& counts) {
  nlohmann::json event = refused_log_fields(name, counts);
  event["type"] = "refused";
  return event;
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

std::vector<std::shared_ptr<EndpointState>> open_endpoints(Node& node) {
  auto tables = node.tables.lock();
  std::vector<std::shared_ptr<EndpointState>> list;
  list.reserve(tables->endpoints.size());
  for (const auto& [name, endpoint] : tables->endpoints) list.push_back(endpoint);
  return list;
}

}  // namespace

nlohmann::json endpoint_status(const NodeTables& tables, const EndpointState& endpoint) {
  std::uint64_t conns = 0;
  for (const auto& [id, conn] : tables.conns) {
    if (conn.endpoint == endpoint.name) ++conns;
  }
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
  entry["refused"] = counts_object(refused);
  return entry;
}

asio::awaitable<void> handle_status(std::shared_ptr<Node> node, nlohmann::json frame) {
  nlohmann::json reply = status_reply(*node, frame);
  co_await send_control(node->frames, std::move(reply));
}

asio::awaitable<void> report_refusals_every(std::shared_ptr<Node> node,
                                            std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    next_tick += period;
    for (const std::shared_ptr<EndpointState>& endpoint : open_endpoints(*node)) {
      const RefusalMap counts = drain_refusal_counts(*endpoint->refused_recent);
      if (counts.empty()) continue;
      log_event(*node->logger, "refused", refused_log_fields(endpoint->name, counts));
      co_await send_control(node->frames, refused_event(endpoint->name, counts));
    }
  }
}

asio::awaitable<void> report_refusals(std::shared_ptr<Node> node) {
  co_await report_refusals_every(std::move(node), kRefusalReportPeriod);
}

}  // namespace p2p
