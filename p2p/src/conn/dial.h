// The "dial" command: its checks in order (the first failing step answers "dial.failed"), the
// existing-connection reply, and the dial task that connects within kDialTimeout and hands the
// connection to admission. handle_dial runs on the main thread; run_dial on the worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <mesh/address.h>

#include "checked.h"
#include "conn/conn.h"
#include "gate/trust_gate.h"
#include "ipc/json.h"
#include "node/endpoint.h"

namespace p2p {

struct Node;

// {"type":"dial.failed","id":id,"code":code}.
[[nodiscard]] Json dial_failed_message(Json id, std::string_view code);

// The texts of the first kMaxDialAlpns string entries of an "alpns" array, in order (other
// entries are skipped and do not count); none when `value` is not an array.
[[nodiscard]] std::optional<std::vector<std::string>> take_dial_alpns(const Json* value);

// The first kMaxDialAddrs entries of an "addrs" array, whatever their type; none when `value` is
// not an array.
[[nodiscard]] std::optional<std::vector<Json>> take_dial_addrs(const Json* value);

// "1.2.3.4:5" or "[v6]:5" / "[v6%scope]:5" with a decimal scope id and a port of 0 to 65535; none
// for anything else (no host names), and for a missing text (an entry that is not a string).
[[nodiscard]] std::optional<mesh::IpAddr> parse_dial_addr(const std::string* text);

// The relay of `relays` whose text equals `requested` byte for byte, or none.
[[nodiscard]] std::optional<std::string> find_endpoint_relay(const std::vector<std::string>& relays,
                                                             std::string_view requested);

// The requested protocols, in order and with duplicates, that the purpose allows and the allow
// list grants `peer`. Requires: the gate's read lock held (as `gate`).
[[nodiscard]] std::vector<std::string> retain_dialable_alpns(std::vector<std::string> requested,
                                                             Purpose purpose,
                                                             const GateState& gate,
                                                             const PeerId& peer);

// "conn.opened" (path "unknown", existing true) of a non-closing record of `endpoint` with
// `peer`, under any protocol; none when there is none. Requires: the tables lock held.
[[nodiscard]] std::optional<Json> reply_existing_conn(
    const std::unordered_map<std::uint64_t, ConnRecord>& conns, const EndpointState& endpoint,
    const PeerId& peer, const Json& dial);

// Where a dial may go by the endpoint's paths: the relay and the direct addresses.
struct DialRoute {
  std::optional<std::string> relay_url;
  std::vector<mesh::IpAddr> direct;
};

// The last dial checks: the relay and the addresses against the endpoint's paths
// and relays. Codes "bad_address" and "relay_not_allowed".
[[nodiscard]] Checked<DialRoute> check_dial_route(PathsMode paths,
                                                  const std::vector<std::string>& relays,
                                                  const std::optional<std::string>& relay,
                                                  const std::vector<Json>& addrs);

// The "dial.failed" code of a dial that failed in the connect (`in_connect`) or the handshake.
[[nodiscard]] std::string_view dial_failure_code(bool in_connect, std::error_code error);

// "dial": checks the request and answers at once, or raises `pending` and starts run_dial.
asio::awaitable<void> handle_dial(std::shared_ptr<Node> node, Json frame);

// Connects with the first protocol proposed and the others offered, within kDialTimeout; lowers
// `pending` once at the outcome, then admits the connection or logs and answers the failure.
asio::awaitable<void> run_dial(std::vector<std::string> alpns, Json dial,
                               std::shared_ptr<EndpointState> endpoint, std::shared_ptr<Node> node,
                               mesh::PeerAddr peer_addr);

}  // namespace p2p
