// The "dial" command and the dial task.
#include "conn/dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <mesh/encoding.h>
#include <mesh/endpoint.h>
#include <mesh/keys.h>
#include <mesh/result.h>

#include "conn/admission.h"
#include "conn/deadline.h"
#include "conn/path_kind.h"
#include "ipc/frame_queue.h"
#include "ipc/logger.h"
#include "node/node.h"
#include "node/refusals.h"
#include "node/status.h"
#include "sidecar_limits.h"

namespace p2p {

// Builds the single answer used for every dial refusal or failure; `id` is echoed back, or is null
// when the request had none.
Json dial_failed_message(Json id, std::string_view code) {
  Json message = Json::object();
  message["type"] = "dial.failed";
  message["id"] = std::move(id);
  message["code"] = code;
  return message;
}

std::optional<std::vector<std::string>> take_dial_alpns(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& entry : *value) {
    // The cap is checked before each push, so at most kMaxDialAlpns strings are kept and the
    // remaining entries are never examined.
    if (out.size() == kMaxDialAlpns) break;
    // Entries that are not strings are skipped without using up any of the cap. An empty array
    // gives an empty list, not none.
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

std::optional<std::vector<Json>> take_dial_addrs(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  // Only the first n entries are copied, of any JSON type; their validity is checked later by
  // check_dial_route.
  const std::size_t n = std::min(value->size(), kMaxDialAddrs);
  return std::vector<Json>(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

// A decimal number of digits only, at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  // Digits accumulate in 64 bits and are compared with `max` after each one. Because `max` fits in
  // 32 bits, the next multiply by ten cannot overflow. Example with max 65535: "65536" exceeds the
  // bound at its fifth digit. Signs and spaces fail the digit test, while leading zeros are
  // accepted.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<mesh::IpAddr> parse_dial_addr(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s = *text;
  // The last colon separates the port, so the colons inside an IPv6 address stay in the host.
  // Without brackets, "::1:4000" leaves the host "::1", which the IPv4 parse below rejects. For
  // "[::1]" the text after the last colon is "1]", which is not a port.
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> port = parse_decimal(s.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // The scope must be decimal digits after '%'. "%eth0" fails the digit test and an empty "%"
    // fails as empty text; with no '%' the scope stays 0.
    if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
      const std::optional<std::uint32_t> id = parse_decimal(inner.substr(percent + 1), UINT32_MAX);
      if (!id) return std::nullopt;
      scope = *id;
      inner = inner.substr(0, percent);
    }
    // inet_pton takes the standard text forms only: no scope, no host names.
    asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1) return std::nullopt;
    return mesh::IpAddr(asio::ip::address_v6(bytes, scope), static_cast<std::uint16_t>(*port));
  }
  // Dotted decimal with four parts and no leading zeros, as inet_pton reads IPv4.
  asio::ip::address_v4::bytes_type bytes{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
  return mesh::IpAddr(asio::ip::address_v4(bytes), static_cast<std::uint16_t>(*port));
}

std::optional<std::string> find_endpoint_relay(const std::vector<std::string>& relays,
                                               std::string_view requested) {
  for (const std::string& relay : relays) {
    if (relay == requested) return relay;
  }
  return std::nullopt;
}

std::vector<std::string> retain_dialable_alpns(std::vector<std::string> requested,
                                               Purpose purpose, const GateState& gate,
                                               const PeerId& peer) {
  // erase_if keeps the surviving names in their requested order, duplicates included. A name is
  // dropped if either the purpose check or the outgoing grant for `peer` fails.
  std::erase_if(requested, [&](const std::string& alpn) {
    return !purpose_allows_name(purpose == Purpose::own, alpn) ||
           !allows_outgoing(gate, peer, alpn);
  });
  return requested;
}

std::optional<Json> reply_existing_conn(const std::unordered_map<std::uint64_t, ConnRecord>& conns,
                                        const EndpointState& endpoint, const PeerId& peer,
                                        const Json& dial) {
  for (const auto& [id, conn] : conns) {
    // closing == 0 marks a record that is not closing. The first match in the map's iteration
    // order is reported, whatever its protocol.
    if (conn.endpoint == endpoint.name && conn.peer == peer && conn.closing == 0) {
      return conn_opened_event(id, endpoint.name, conn, "unknown", dial, true);
    }
  }
  return std::nullopt;
}

Checked<DialRoute> check_dial_route(PathsMode paths, const std::vector<std::string>& relays,
                                    const std::optional<std::string>& relay,
                                    const std::vector<Json>& addrs) {
  DialRoute route;
  // Relay mode needs a relay and no addresses. Direct mode takes an optional relay and any number
  // of addresses, even none. Loopback mode needs at least one address and no relay. A returned
  // string becomes the failure code.
  switch (paths) {
    case PathsMode::relay:
      if (!addrs.empty() || !relay) return "bad_address";
      route.relay_url = find_endpoint_relay(relays, *relay);
      if (!route.relay_url) return "relay_not_allowed";
      break;
    case PathsMode::direct:
      if (relay) {
        route.relay_url = find_endpoint_relay(relays, *relay);
        if (!route.relay_url) return "relay_not_allowed";
      }
      break;
    case PathsMode::loopback:
      if (relay || addrs.empty()) return "bad_address";
      break;
  }
  // Every address must parse, so a single bad entry fails the whole dial. In loopback mode each
  // address must also be a loopback IP.
  for (const Json& entry : addrs) {
    const std::string* text = entry.is_string() ? &entry.get_ref<const std::string&>() : nullptr;
    std::optional<mesh::IpAddr> addr = parse_dial_addr(text);
    if (!addr) return "bad_address";
    if (paths == PathsMode::loopback && !is_loopback_ip(addr->address())) return "bad_address";
    // Duplicates collapse.
    if (std::find(route.direct.begin(), route.direct.end(), *addr) == route.direct.end()) {
      route.direct.push_back(*addr);
    }
  }
  return route;
}

std::string_view dial_failure_code(bool in_connect, std::error_code error) {
  // The library can learn that the peer is not reachable only after connect returned (a relay
  // answering that the peer is not connected to it): that is a failure to reach the peer too.
  if (error == mesh::Errc::kNoUsableAddress) return "unreachable";
  // Outside the connect, every error except the unreachable one above is a failed handshake.
  if (!in_connect) return "handshake_failed";
  // In the connect, only the before-connect rejection maps to "not_allowed"; every other error
  // maps to "unreachable".
  return error == mesh::Errc::kRejectedBeforeConnect ? "not_allowed" : "unreachable";
}

namespace {

// The checked parts of a dial, handed to run_dial.
struct DialPlan {
  // Never empty: check_dial returns "not_allowed" before building a plan with no protocols.
  std::vector<std::string> alpns;
  mesh::PeerAddr peer_addr;
};

// The dial's checks after its request is parsed, first failing check wins; the code of that
// check. Counts the refusals the checks count. May end with a prepared answer for an existing
// connection (`existing`).
Checked<DialPlan> check_dial(Node& node, const Json& frame, const Json& dial,
                             std::shared_ptr<EndpointState>& endpoint,
                             std::optional<Json>& existing) {
  // The checks run in a fixed order, and the first failure decides the code. An unknown endpoint
  // therefore wins over a bad id, and the budget is checked before the key is validated. Only the
  // protocol and budget refusals are counted.
  endpoint = find_endpoint(node, read_text(frame, "endpoint"));
  if (!endpoint) return "unknown_endpoint";

  PeerId peer{};
  const std::optional<std::string> id_text = read_string(frame, "endpointId");
  // The id must be exactly twice the key size in hex and must decode.
  if (!id_text || id_text->size() != 2 * peer.size() || !mesh::hex_decode(*id_text, peer)) {
    return "bad_endpoint_id";
  }
  if (peer == endpoint->id.bytes()) return "self";

  std::vector<std::string> alpns =
      take_dial_alpns(find_field(frame, "alpns")).value_or(std::vector<std::string>{});
  // The guard returned by read() lives until the end of this full expression, so the gate's read
  // lock is held for the whole filtering call.
  alpns = retain_dialable_alpns(std::move(alpns), endpoint->purpose, *endpoint->gate->read(),
                                peer);
  if (alpns.empty()) {
    count_refusal(*endpoint, kRefusedNotAllowed);
    return "not_allowed";
  }

  {
    // The tables lock is scoped to this block and released before the budget count below.
    auto tables = node.tables.lock();
    existing = reply_existing_conn(tables->conns, *endpoint, peer, dial);
  }
  // "existing" is not a failure: handle_dial sees `existing` set and sends that reply instead.
  if (existing) return "existing";

  const std::uint64_t conns = count_endpoint_conns(node, endpoint->name);
  const std::uint64_t pending = endpoint->pending.load(std::memory_order_acquire);
  // Pending dials count against the budget together with open records, closing ones included.
  // Reaching the budget exactly is already a refusal.
  if (conns + pending >= conn_budget(endpoint->purpose)) {
    count_refusal(*endpoint, kRefusedOverBudget);
    return "over_budget";
  }

  // A 32-byte id that decoded but is not a valid key fails only here, after the budget check.
  const std::optional<mesh::EndpointId> peer_id = mesh::EndpointId::from_bytes(peer);
  if (!peer_id) return "bad_endpoint_id";

  const std::vector<Json> addrs =
      take_dial_addrs(find_field(frame, "addrs")).value_or(std::vector<Json>{});
  Checked<DialRoute> route =
      check_dial_route(endpoint->paths, endpoint->relays, read_string(frame, "relay"), addrs);
  if (!route.ok()) return route.code();
  return DialPlan{std::move(alpns),
                  mesh::PeerAddr{*peer_id, std::move(route.value().relay_url),
                                 std::move(route.value().direct)}};
}

// The outcome of the connect and the handshake: the connection, or the code of the failure.
struct DialOutcome {
  // Set on success. Otherwise `code` holds the dial.failed code, which stays empty on success.
  std::optional<mesh::Connection> connection;
  std::string_view code;
};

// Fills `outcome`; returns true. The outcome is handed back through the shared value, not as the
// result: g++ 12 reports uninitialized bytes where the deadline race moves a result holding a
// connection.
asio::awaitable<bool> connect_and_wait(mesh::Endpoint handle, mesh::PeerAddr peer_addr,
                                       std::string alpn, std::vector<std::string> further,
                                       std::shared_ptr<DialOutcome> outcome) {
  // `handle` is held by value in this frame, so it stays valid however long the connect takes.
  mesh::Result<mesh::Handshake> handshake =
      co_await handle.connect(std::move(peer_addr), std::move(alpn), std::move(further));
  if (!handshake) {
    outcome->code = dial_failure_code(true, handshake.error());
    co_return true;
  }
  mesh::Result<mesh::Connection> connection = co_await handshake.value().wait();
  if (!connection) {
    outcome->code = dial_failure_code(false, connection.error());
    co_return true;
  }
  outcome->connection.emplace(std::move(connection).value());
  // The result is always true, so the optional from within is engaged exactly when this finished
  // before the deadline. If the deadline wins, the frame is destroyed and the caller ignores
  // whatever `outcome` holds.
  co_return true;
}

Json dial_failed_log_fields(const EndpointState& endpoint, const mesh::EndpointId& peer,
                            std::string_view code) {
  Json fields = endpoint_fields(endpoint.name);
  fields["peer"] = peer.short_hex();
  fields["code"] = code;
  return fields;
}

}  // namespace

asio::awaitable<void> handle_dial(std::shared_ptr<Node> node, Json frame) {
  const Json* id_field = find_field(frame, "id");
  // A missing id is echoed back as null; any other JSON value is echoed back as it is.
  Json dial = id_field != nullptr ? *id_field : Json(nullptr);
  std::shared_ptr<EndpointState> endpoint;
  std::optional<Json> existing;
  Checked<DialPlan> plan = check_dial(*node, frame, dial, endpoint, existing);
  // Checked before plan.ok(), because an existing connection leaves the plan holding the
  // "existing" code.
  if (existing) {
    co_await send_control(node->frames, std::move(*existing));
    co_return;
  }
  if (!plan.ok()) {
    co_await send_control(node->frames, dial_failed_message(std::move(dial), plan.code()));
    co_return;
  }
  // Raised before the task starts, so budget checks made while this dial is in flight already
  // count it; run_dial lowers it exactly once.
  endpoint->pending.fetch_add(1);
  DialPlan& ready = plan.value();
  // The task answers the dial itself; nothing escapes it.
  asio::co_spawn(node->executor,
                 run_dial(std::move(ready.alpns), std::move(dial), std::move(endpoint), node,
                          std::move(ready.peer_addr)),
                 asio::detached);
}

asio::awaitable<void> run_dial(std::vector<std::string> alpns, Json dial,
                               std::shared_ptr<EndpointState> endpoint, std::shared_ptr<Node> node,
                               mesh::PeerAddr peer_addr) {
  // Copied before peer_addr is moved into the connect, so the failure log can still name the peer.
  const mesh::EndpointId peer = peer_addr.id;
  // front() is safe because the plan's protocol list is never empty. The first protocol is
  // proposed and the rest are passed as further ones.
  std::string proposed = std::move(alpns.front());
  std::vector<std::string> further(std::make_move_iterator(alpns.begin() + 1),
                                   std::make_move_iterator(alpns.end()));
  auto outcome = std::make_shared<DialOutcome>();
  const std::optional<bool> finished =
      co_await within(connect_and_wait(endpoint->handle, std::move(peer_addr), std::move(proposed),
                                       std::move(further), outcome),
                      kDialTimeout);
  // Lowered as soon as the race ends, whether it connected, failed or timed out, and before
  // admission starts.
  endpoint->pending.fetch_sub(1);
  // When the race did not finish, the code is "timeout" whatever `outcome` holds.
  const std::string_view code = finished ? outcome->code : std::string_view("timeout");
  if (finished && outcome->connection) {
    // Admission receives the dial id, so on this path it sends the answer itself.
    co_await admit_connection(std::move(*outcome->connection), std::move(dial), node, endpoint,
                              kInitiatorLocal);
    co_return;
  }
  log_event(*node->logger, "dial.failed", dial_failed_log_fields(*endpoint, peer, code));
  co_await send_control(node->frames, dial_failed_message(std::move(dial), code));
}

}  // namespace p2p
