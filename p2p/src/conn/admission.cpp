// Connection admission.
#include "conn/admission.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <lorquin/utf8.h>
#include <mesh/encoding.h>

#include "conn/dial.h"
#include "conn/path_kind.h"
#include "conn/watchers.h"
#include "ipc/frame_queue.h"
#include "ipc/logger.h"
#include "node/node.h"
#include "node/refusals.h"
#include "sidecar_limits.h"
#include "streams/stream_registry.h"

namespace p2p {

// Own endpoints get kOwnConnBudget and every other purpose the team budget; decide_admission
// compares it with the endpoint's non-closing records, so a record marked closing frees its slot
// at once.
std::uint64_t conn_budget(Purpose purpose) {
  return purpose == Purpose::own ? kOwnConnBudget : kTeamConnBudget;
}

// Maps each close code decide_admission refuses with to the reason name that is counted; any other
// code, such as a gate's not-allowed code, falls to the not-allowed reason.
std::string_view refusal_reason_for_code(std::uint32_t code) {
  switch (code) {
    case kCloseNormal:
      return kRefusedEndpointClosed;
    case kCloseProtocolRetired:
      return kRefusedProtocolRetired;
    case kCloseOverBudget:
      return kRefusedOverBudget;
    case kCloseDuplicate:
      return kRefusedDuplicate;
    default:
      return kRefusedNotAllowed;
  }
}

// Peer, alpn and initiator come from the record, not from loose arguments, so the reported
// endpointId is the hex of the full 32-byte peer id.
Json conn_opened_event(std::uint64_t id, const std::string& endpoint, const ConnRecord& record,
                       std::string path, const std::optional<Json>& dial, bool existing) {
  Json event = Json::object();
  event["type"] = "conn.opened";
  event["conn"] = id;
  event["endpoint"] = endpoint;
  event["endpointId"] = mesh::hex_encode(record.peer);
  event["alpn"] = record.alpn;
  event["path"] = std::move(path);
  event["initiator"] = record.initiator == kInitiatorLocal ? "local" : "remote";
  if (dial) {
    event["dial"] = *dial;
    event["existing"] = existing;
  }
  return event;
}

// Only the kept record's id is known here, so it is looked up again; ConnRecord stores no path,
// which is why the event reports "unknown".
std::optional<Json> report_kept_conn(const std::optional<Json>& dial,
                                     const std::unordered_map<std::uint64_t, ConnRecord>& conns,
                                     std::uint64_t kept, const EndpointState& endpoint) {
  if (!dial) return std::nullopt;
  const auto it = conns.find(kept);
  if (it == conns.end()) return std::nullopt;
  return conn_opened_event(kept, endpoint.name, it->second, "unknown", dial, true);
}

// A linear scan over every endpoint's connections, run under the tables lock for each paired
// admission.
std::uint64_t count_pairing_conns(const std::unordered_map<std::uint64_t, ConnRecord>& conns,
                                  const std::string& name) {
  std::uint64_t count = 0;
  for (const auto& [id, conn] : conns) {
    if (conn.endpoint == name && conn.paired && conn.closing == 0) ++count;
  }
  return count;
}

// Example: own id smaller and the new connection local gives true; at the peer, whose id is
// larger, the same connection is remote and !own_smaller is true as well, so both ends keep it.
bool new_crossed_conn_survives(const PeerId& own, const PeerId& peer, std::uint8_t initiator) {
  // Byte-wise order of the ids is their order as unsigned 256-bit big-endian numbers.
  const bool own_smaller = own < peer;
  return initiator == kInitiatorLocal ? own_smaller : !own_smaller;
}

namespace {

// An id of 0 is what admit_connection takes as the refusal marker.
Admission refused(std::uint32_t code, std::optional<Json> answer = std::nullopt) {
  return Admission{0, code, std::move(answer)};
}

}  // namespace

Admission decide_admission(NodeTables& tables, Node& node, const EndpointState& endpoint,
                           const mesh::Connection& connection, const std::string& alpn,
                           const PeerId& peer, const std::string& path, std::uint8_t initiator,
                           const std::optional<Json>& dial) {
  // Only the name is compared: a reopened endpoint of the same name is another record, but
  // later steps work on the record the connection came through.
  if (!tables.endpoints.contains(endpoint.name)) return refused(kCloseNormal);

  bool paired = false;
  {
    const auto gate = endpoint.gate->read();
    if (initiator == kInitiatorLocal) {
      if (!allows_outgoing(*gate, peer, alpn)) {
        return refused(refusal_close_code(*gate, peer, alpn));
      }
    } else {
      if (!allows_incoming(*gate, peer, alpn)) {
        return refused(refusal_close_code(*gate, peer, alpn));
      }
      // An incoming connection that the gate accepts but would not let this end dial is marked
      // paired, and only such records count against kMaxPairedConns.
      paired = !allows_outgoing(*gate, peer, alpn);
    }
  }
  // This runs before the duplicate step, so a refused pairing leaves any existing record of the
  // peer untouched.
  if (paired && count_pairing_conns(tables.conns, endpoint.name) >= kMaxPairedConns) {
    return refused(kCloseOverBudget);
  }

  // Only the first non-closing record of this endpoint and peer is looked at. With the same
  // initiator the old record is replaced. With crossed initiators the id order decides, and a
  // losing dial is answered with the kept record.
  for (auto& [old_id, old] : tables.conns) {
    if (old.endpoint != endpoint.name || old.peer != peer || old.closing != 0) continue;
    const bool crossed = old.initiator != initiator;
    if (crossed && !new_crossed_conn_survives(endpoint.id.bytes(), peer, initiator)) {
      return refused(kCloseDuplicate, report_kept_conn(dial, tables.conns, old_id, endpoint));
    }
    // Marking the old record closing before the count below means a replacement never fails the
    // budget because of the record it replaces.
    mark_closing(old, kCloseDuplicate);
    break;  // admission keeps at most one non-closing record per endpoint and peer
  }

  std::uint64_t open = 0;
  for (const auto& [id, conn] : tables.conns) {
    if (conn.endpoint == endpoint.name && conn.closing == 0) ++open;
  }
  if (open >= conn_budget(endpoint.purpose)) return refused(kCloseOverBudget);

  // The id is drawn only after every check has passed, so refusals leave no gaps in the id
  // sequence.
  const std::uint64_t id = node.next_conn_id.fetch_add(1);
  ConnRecord record{.endpoint = endpoint.name,
                    .connection = connection,
                    .alpn = alpn,
                    .closing = 0,
                    .close_code = 0,
                    .peer = peer,
                    .open_streams = 0,
                    .strikes = 0,
                    .initiator = initiator,
                    .paired = paired};
  // The event is built before the record is moved into the table.
  Json event = conn_opened_event(id, endpoint.name, record, path, dial, false);
  tables.conns.emplace(id, std::move(record));
  return Admission{id, 0, std::move(event)};
}

namespace {

Json opened_log_fields(const EndpointState& endpoint, std::uint64_t id, const PeerId& peer,
                       const std::string& alpn, const std::string& path) {
  Json fields = endpoint_fields(endpoint.name);
  fields["conn"] = id;
  // The log carries only the first 4 bytes of the peer id, in hex.
  fields["peer"] = mesh::hex_encode(std::span(peer.data(), 4));
  fields["alpn"] = alpn;
  fields["path"] = path;
  return fields;
}

// The connection's stream acceptor (on the connection's executor) and watchers. They end by
// themselves: losing one is harmless.
void start_conn_tasks(const std::shared_ptr<Node>& node,
                      const std::shared_ptr<EndpointState>& endpoint, std::uint64_t id,
                      const mesh::Connection& connection, PathFollow follow) {
  // The stream acceptor runs on the connection's executor, while both watchers run on the node's
  // executor.
  asio::co_spawn(connection.executor(),
                 accept_peer_streams(connection, node, id,
                                     stream_limits(endpoint->purpose == Purpose::own)),
                 asio::detached);
  asio::co_spawn(node->executor, watch_conn_path(node, id, std::move(follow)), asio::detached);
  asio::co_spawn(node->executor, watch_conn_closed(node, endpoint, id, connection),
                 asio::detached);
}

}  // namespace

asio::awaitable<void> admit_connection(mesh::Connection connection, std::optional<Json> dial,
                                       std::shared_ptr<Node> node,
                                       std::shared_ptr<EndpointState> endpoint,
                                       std::uint8_t initiator) {
  // The ALPN is made valid UTF-8 once, and that string is what the gate checks, the record stores
  // and the events report.
  const std::string alpn = lorquin::to_valid_utf8(connection.alpn());
  // Subscribed before the path is read: a change after the reading reaches the path watcher.
  PathFollow follow = follow_conn_path(connection);
  const std::string path = follow.path;
  const PeerId peer = connection.remote_id().bytes();

  Admission admission;
  {
    // The lock is held only for the decision. Closing, sending and spawning happen after it is
    // released, because send_control awaits.
    auto tables = node->tables.lock();
    admission = decide_admission(*tables, *node, *endpoint, connection, alpn, peer, path,
                                 initiator, dial);
  }

  if (admission.id == 0) {
    count_refusal(*endpoint, refusal_reason_for_code(admission.refusal_code));
    connection.close(admission.refusal_code,
                     std::string(close_code_name(admission.refusal_code)));
    // When a crossed dial is answered with the kept connection, no dial failure is sent. A refused
    // incoming connection without a dial sends nothing to the host.
    if (admission.answer) {
      co_await send_control(node->frames, std::move(*admission.answer));
    } else if (dial) {
      co_await send_control(node->frames, dial_failed_message(*dial, close_code_name(admission.refusal_code)));
    }
    co_return;
  }

  log_event(*node->logger, "conn.opened",
            opened_log_fields(*endpoint, admission.id, peer, alpn, path));
  // An admitted Admission always holds the event in answer.
  co_await send_control(node->frames, std::move(*admission.answer));
  // Spawned only after send_control completes, so nothing from the connection's tasks can be sent
  // ahead of conn.opened.
  start_conn_tasks(node, endpoint, admission.id, connection, std::move(follow));
}

}  // namespace p2p
