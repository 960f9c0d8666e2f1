// Refusal counters and the refusal reporter.
#include "node/refusals.h"

#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/frame_queue.h"
#include "ipc/logger.h"
#include "node/endpoint.h"
#include "node/node.h"
#include "sidecar_limits.h"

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

Json refusal_counts_json(const RefusalMap& counts) {
  Json object = Json::object();
  for (const auto& [reason, count] : counts) object[reason] = count;
  return object;
}

void count_refusal(EndpointState& endpoint, std::string_view reason) {
  bump_refusal_counter(*endpoint.refused_recent, reason);
  bump_refusal_counter(*endpoint.refused_total, reason);
}

namespace {

Json refused_log_fields(const std::string& name, const RefusalMap& counts) {
  Json fields = endpoint_fields(name);
  fields["counts"] = refusal_counts_json(counts);
  return fields;
}

Json refused_event(const std::string& name, const RefusalMap& counts) {
  Json event = refused_log_fields(name, counts);
  event["type"] = "refused";
  return event;
}

// New references to the open endpoints. Takes and releases the tables lock.
std::vector<std::shared_ptr<EndpointState>> open_endpoints(Node& node) {
  auto tables = node.tables.lock();
  std::vector<std::shared_ptr<EndpointState>> list;
  list.reserve(tables->endpoints.size());
  for (const auto& [name, endpoint] : tables->endpoints) list.push_back(endpoint);
  return list;
}

}  // namespace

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
