// Endpoints of the sidecar: the checks of "endpoint.open", the settings the library endpoint is
// bound with, the shared record of an open endpoint (`EndpointState`), the "endpoint.open" and
// "endpoint.close" handlers and the home-relay watcher. The handlers run on the main thread
// inside handle_control; the watcher runs on the worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <mesh/address.h>
#include <mesh/endpoint.h>
#include <mesh/keys.h>
#include <mesh/settings.h>
#include <nlohmann/json.hpp>

#include "checked.h"
#include "conn/sources.h"
#include "gate/gate_hooks.h"
#include "node/refusals.h"
#include "sidecar_limits.h"

namespace p2p {

struct Node;
struct NodeTables;

// What an endpoint serves; it decides the allowed protocols and the transport budgets.
enum class Purpose : std::uint8_t { team = 0, own = 1 };

// How an endpoint may be reached.
enum class PathsMode : std::uint8_t { relay = 0, direct = 1, loopback = 2 };

// "relay", "direct" or "loopback".
[[nodiscard]] std::string_view paths_text(PathsMode paths);

// The validated values of an "endpoint.open" request, before the name test and the key.
struct OpenRequest {
  std::string name;
  Purpose purpose = Purpose::own;
  PathsMode paths = PathsMode::relay;
  bool local_network = false;
  std::vector<std::string> alpns;   // in the order handed to the library
  std::vector<std::string> relays;  // serialised relay URLs, request order
};

// Runs the request checks that need no table and no key, each in turn, and returns the values or
// the code of the first check that fails. `request` must not hold "secretKey".
[[nodiscard]] Checked<OpenRequest> check_open_request(const nlohmann::json& request,
                                                      std::string name, bool loopback_flag);

// The "alpns" value as a list of at most kMaxAlpns strings; none when absent, not an array, longer, or
// holding a non-string. Does not check the identifiers themselves.
[[nodiscard]] std::optional<std::vector<std::string>> parse_alpn_list(const nlohmann::json* value);

// One "relays" entry as the serialisation of an https URL without credentials, query or
// fragment and with a host; none otherwise.
[[nodiscard]] std::optional<std::string> next_relay_url(const nlohmann::json& entry);

// next_relay_url over every entry in order; none at the first failure.
[[nodiscard]] std::optional<std::vector<std::string>> collect_relay_urls(
    const nlohmann::json& entries);

// The settings the library endpoint of `request` is bound with: its sockets by paths, its relays,
// the local-network lookup, the transport settings of its purpose and one GateHook.
[[nodiscard]] mesh::EndpointSettings make_endpoint_settings(const OpenRequest& request,
                                                            mesh::SecretKey secret_key,
                                                            GateHook hook);

// The text of the first relay address of an address set; none when it holds no relay address.
[[nodiscard]] std::optional<std::string> home_relay_of(const mesh::AddrSet& addresses);

// "1.2.3.4:5" or "[::1]:5".
[[nodiscard]] std::string socket_text(const mesh::IpAddr& addr);

// One open endpoint. Fields other than `pending`, `sources`, `gate`, `refused_recent` and
// `refused_total` never change after creation; those carry their own locks or are atomic. Shared by the Node's
// `endpoints` table and every task started for the endpoint.
struct EndpointState {
  std::string name;
  std::vector<std::string> alpns;
  std::vector<std::string> relays;
  mesh::Endpoint handle;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<RefusalCounts> refused_recent;
  std::shared_ptr<RefusalCounts> refused_total;
  mesh::EndpointId id;
  std::atomic<std::uint64_t> pending{0};
  Sources sources{};  // the accept loop's per-address attempt table
  Purpose purpose = Purpose::own;
  bool local_network = false;
  PathsMode paths = PathsMode::relay;
};

// A failed "endpoint.open": the name as the request gave it and the code.
struct OpenFailure {
  std::string endpoint;
  std::string code;
};

// True when `name` is a key of the endpoints table. Requires: the tables lock held.
[[nodiscard]] bool endpoint_name_taken(const NodeTables& tables, const std::string& name);

// Checks the request, binds the library endpoint, registers it, queues "endpoint.ready" and
// starts its tasks. `secret_key` is the removed "secretKey" member; it is wiped on every path.
asio::awaitable<std::optional<OpenFailure>> open_endpoint(std::shared_ptr<Node> node,
                                                          nlohmann::json request,
                                                          std::optional<nlohmann::json> secret_key,
                                                          std::string name);

// "endpoint.open": takes "secretKey" out of the frame first, then opens; reports a failure as the
// "endpoint.failed" log entry and event.
asio::awaitable<void> handle_endpoint_open(std::shared_ptr<Node> node, nlohmann::json frame);

// "endpoint.close": removes the endpoint, closes its connections, waits up to kEndpointCloseWait
// for the library close and reports "endpoint.closed".
asio::awaitable<void> handle_endpoint_close(std::shared_ptr<Node> node, nlohmann::json frame);

// Sends "endpoint.relay" whenever the home relay in `watch` changes from `last_reported`, the
// value `watch` last gave; ends when the endpoint is closed. The watch is the one whose value was
// reported, so that a change between the report and this call is not missed.
asio::awaitable<void> watch_home_relay(std::shared_ptr<Node> node,
                                       std::shared_ptr<EndpointState> endpoint,
                                       std::shared_ptr<mesh::AddressWatch> watch,
                                       std::optional<std::string> last_reported);

// The loop of watch_home_relay over any source of address sets: `next` yields the next value,
// none once no further change can come.
using AddressSource = std::function<asio::awaitable<std::optional<mesh::AddrSet>>()>;
asio::awaitable<void> report_home_relay_changes(std::shared_ptr<Node> node, std::string name,
                                                std::optional<std::string> last_reported,
                                                AddressSource next);

// Closes the endpoint's library endpoint and completes when it has closed.
asio::awaitable<void> close_endpoint_handle(std::shared_ptr<EndpointState> endpoint);

}  // namespace p2p
