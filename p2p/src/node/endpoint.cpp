// Endpoints of the sidecar.
#include "node/endpoint.h"

#include <exception>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <mesh/url.h>

#include "conn/incoming.h"
#include "gate/gate_hooks.h"
#include "ipc/done_signal.h"
#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/node.h"

namespace p2p {

std::string_view paths_text(PathsMode paths) {
  switch (paths) {
    case PathsMode::relay:
      return "relay";
    case PathsMode::direct:
      return "direct";
    case PathsMode::loopback:
      return "loopback";
  }
  // Not reached for the three enumerators; a value outside them, cast into the enum, reads as
  // "relay".
  return "relay";
}

namespace {

// Tests byte ranges directly, so whatever the locale, a non-ASCII byte such as either byte of the
// UTF-8 "é" is never counted as alphanumeric.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An empty name fails here, as does one over kMaxNameBytes; the tests put the limit at 160 bytes.
// Only ASCII letters, digits and ":._-" are accepted.
bool valid_endpoint_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != ':' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Accepts exactly "own" or "team:" followed by a non-empty id of letters, digits, '-', '.' and
// '_'. Case matters, so "Own" fails. The team id is checked and then dropped: only Purpose::team
// comes back.
std::optional<Purpose> parse_purpose(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text == "own") return Purpose::own;
  constexpr std::string_view kTeam = "team:";
  if (!text.starts_with(kTeam)) return std::nullopt;
  const std::string_view id = std::string_view(text).substr(kTeam.size());
  if (id.empty() || id.size() > kMaxTeamIdBytes) return std::nullopt;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  return Purpose::team;
}

// Compares against paths_text, so the accepted spellings are exactly the ones reported in
// "endpoint.ready"; "Direct" fails.
std::optional<PathsMode> parse_paths(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  for (PathsMode mode : {PathsMode::relay, PathsMode::direct, PathsMode::loopback}) {
    if (text == paths_text(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> parse_alpn_list(const nlohmann::json* value) {
  // The count limit is checked before anything is copied, so an oversized array is refused without
  // copying its strings. An empty array passes here; check_open_request refuses it.
  if (value == nullptr || !value->is_array() || value->size() > kMaxAlpns) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const nlohmann::json& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::optional<std::string> next_relay_url(const nlohmann::json& entry) {
  if (!entry.is_string()) return std::nullopt;
  const std::string& text = entry.get_ref<const std::string&>();
  if (text.size() > kMaxRelayUrlBytes) return std::nullopt;
  std::optional<mesh::Url> url = mesh::Url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  if (url->query() || url->fragment() || !url->host()) return std::nullopt;
  return url->href();
}

// One bad entry makes the whole list none. An empty array gives an empty list, which counts as no
// relays.
std::optional<std::vector<std::string>> collect_relay_urls(const nlohmann::json& entries) {
  std::vector<std::string> out;
  for (const nlohmann::json& entry : entries) {
    std::optional<std::string> url = next_relay_url(entry);
    if (!url) return std::nullopt;
    out.push_back(std::move(*url));
  }
  return out;
}

// The order of the checks decides which code the host sees when several things are wrong: name,
// purpose, paths, the loopback rules, team on direct, local network, alpns, then relays. `out`
// fills in as each check passes.
Checked<OpenRequest> check_open_request(const nlohmann::json& request, std::string name,
                                        bool loopback_flag) {
  OpenRequest out;
  if (!valid_endpoint_name(name)) return "bad_endpoint";
  out.name = std::move(name);

  const std::optional<Purpose> purpose = parse_purpose(find_field(request, "purpose"));
  if (!purpose) return "bad_purpose";
  out.purpose = *purpose;

  const std::optional<PathsMode> paths = parse_paths(find_field(request, "paths"));
  if (!paths) return "bad_paths";
  out.paths = *paths;

  // The loopback flag cuts both ways: without it loopback is refused, and with it every other mode
  // is refused. Both run before the purpose rule, so a team endpoint on direct with the flag gets
  // "loopback_only".
  if (!loopback_flag && out.paths == PathsMode::loopback) return "loopback_needs_flag";
  if (loopback_flag && out.paths != PathsMode::loopback) return "loopback_only";
  // Team endpoints may use relay paths, or loopback under the flag, but never direct.
  if (out.paths == PathsMode::direct && out.purpose == Purpose::team) return "paths_not_allowed";

  // A value that is not a boolean reads as off; the tests show the string "true" passing this
  // point and failing later on relays.
  out.local_network = read_bool(request, "localNetwork").value_or(false);
  // Local-network lookup is allowed only for an own endpoint on direct paths. A team endpoint
  // asking for it on direct has already failed with "paths_not_allowed".
  if (out.local_network && (out.purpose != Purpose::own || out.paths != PathsMode::direct)) {
    return "local_network_needs_direct";
  }

  std::optional<std::vector<std::string>> alpns = parse_alpn_list(find_field(request, "alpns"));
  // Absent, malformed and empty lists all give the same code. Each identifier must then pass
  // purpose_allows_name for this purpose; the first refusal ends the check.
  if (!alpns || alpns->empty()) return "bad_alpns";
  for (const std::string& alpn : *alpns) {
    if (!purpose_allows_name(out.purpose == Purpose::own, alpn)) return "bad_alpns";
  }
  // The tests expect {own-messages/1, own-pair/1, own-messages/2, own-pair/1} to come out as
  // {own-messages/2, own-messages/1, own-pair/1}: the repeat is gone and the higher version of a
  // protocol comes first.
  out.alpns = order_alpn_list(std::move(*alpns));

  const nlohmann::json* relays = find_field(request, "relays");
  // A "relays" member that is not an array, such as a single string, is ignored rather than
  // refused. It then counts as no relays, which fails only on relay paths.
  if (relays != nullptr && relays->is_array()) {
    // The count is checked on the raw array before any URL is parsed; the tests show four entries
    // refused.
    if (relays->size() > kMaxRelays) return "bad_relays";
    std::optional<std::vector<std::string>> urls = collect_relay_urls(*relays);
    if (!urls) return "bad_relays";
    out.relays = std::move(*urls);
  }
  // Relay paths need at least one relay and loopback must have none; direct accepts either.
  if (out.paths == PathsMode::relay && out.relays.empty()) return "bad_relays";
  if (out.paths == PathsMode::loopback && !out.relays.empty()) return "bad_relays";
  return out;
}

mesh::EndpointSettings make_endpoint_settings(const OpenRequest& request,
                                              mesh::SecretKey secret_key, GateHook hook) {
  // own picks between the own and team transport budgets further down.
  const bool own = request.purpose == Purpose::own;
  mesh::EndpointSettings settings{
      .secret_key = std::move(secret_key),
      .alpns = request.alpns,
      .hooks = make_gate_hooks(std::move(hook)),
      .sockets = {},
      .relay_urls = request.relays,
      .local_network = std::nullopt,
      .transport = {},
  };
  switch (request.paths) {
    case PathsMode::relay:
      // Relay paths leave `sockets` empty, so no local address is bound here.
      break;
    case PathsMode::direct:
      // Port 0 lets the system choose a port on each wildcard address. The second member is true
      // for the IPv4 entry and false for the IPv6 one.
      settings.sockets = {{mesh::IpAddr(asio::ip::address_v4::any(), 0), true},
                          {mesh::IpAddr(asio::ip::address_v6::any(), 0), false}};
      break;
    case PathsMode::loopback:
      settings.sockets = {{mesh::IpAddr(asio::ip::address_v4::loopback(), 0), true},
                          {mesh::IpAddr(asio::ip::address_v6::loopback(), 0), false}};
      break;
  }
  if (request.local_network) {
    // Set only when the request asked for it, which check_open_request allows only for own
    // endpoints on direct paths. The service name and query interval are fixed.
    settings.local_network = mesh::LocalNetworkLookup{"lorquin-own1", kLocalNetworkQueryInterval};
  }
  settings.transport.idle_timeout = kIdleTimeout;
  settings.transport.keep_alive_interval = kKeepAliveInterval;
  settings.transport.peer_bidi_streams = own ? kOwnPeerBidiStreams : kTeamPeerBidiStreams;
  // The peer gets no unidirectional streams; own and team differ only in the bidi stream count and
  // the two receive windows.
  settings.transport.peer_uni_streams = 0;
  settings.transport.stream_receive_window =
      own ? kOwnStreamReceiveWindow : kTeamStreamReceiveWindow;
  settings.transport.connection_receive_window =
      own ? kOwnConnectionReceiveWindow : kTeamConnectionReceiveWindow;
  return settings;
}

// Takes the first relay address in the set's iteration order and skips IP addresses; a set holding
// only IPs gives none.
std::optional<std::string> home_relay_of(const mesh::AddrSet& addresses) {
  for (const mesh::TransportAddr& addr : addresses) {
    if (const auto* relay = std::get_if<mesh::RelayAddr>(&addr)) return relay->url;
  }
  return std::nullopt;
}

std::string socket_text(const mesh::IpAddr& addr) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about "[" + string.
  std::string text;
  const bool v6 = addr.address().is_v6();
  if (v6) text += '[';
  text += addr.address().to_string();
  if (v6) text += ']';
  text += ':';
  text += std::to_string(addr.port());
  return text;
}

// The lookup is exact, so "ab" and "a" are distinct names.
bool endpoint_name_taken(const NodeTables& tables, const std::string& name) {
  return tables.endpoints.contains(name);
}

namespace {

// Wipes a removed "secretKey" value that will not be decoded (the decoder wipes what it reads).
void wipe_secret(std::optional<nlohmann::json>& secret) {
  // The decoded key is thrown away; the call is made so that the text gets wiped. A non-string
  // value holds no text and is only reset.
  if (secret && secret->is_string()) {
    (void)mesh::decode_secret_key(std::move(secret->get_ref<std::string&>()));
  }
  secret.reset();
}

// Builders of messages and log fields, kept out of the coroutines: g++ 12 cannot keep a braced
// initializer list alive across a coroutine's frame.
nlohmann::json ready_event(const EndpointState& endpoint,
                           const std::optional<std::string>& home_relay,
                           const std::vector<std::string>& sockets) {
  // homeRelay is JSON null when no relay address is known. portmapper is false in every event, and
  // addressLookup lists "mdns" only for local-network endpoints.
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "endpoint.ready";
  event["endpoint"] = endpoint.name;
  event["endpointId"] = endpoint.id.to_hex();
  event["homeRelay"] = home_relay ? nlohmann::json(*home_relay) : nlohmann::json(nullptr);
  event["portmapper"] = false;
  event["addressLookup"] =
      endpoint.local_network ? nlohmann::json::array({"mdns"}) : nlohmann::json::array();
  event["paths"] = paths_text(endpoint.paths);
  event["alpns"] = endpoint.alpns;
  event["sockets"] = sockets;
  return event;
}

// The log entry carries the short id and only the number of sockets, where the event carries the
// full hex id and every socket text.
nlohmann::json ready_log_fields(const EndpointState& endpoint, size_t sockets) {
  nlohmann::json fields = nlohmann::json::object();
  fields["endpoint"] = endpoint.name;
  fields["id"] = endpoint.id.short_hex();
  fields["sockets"] = static_cast<std::uint64_t>(sockets);
  return fields;
}

// Starts from endpoint_fields(name) and adds "type". It is used for "endpoint.closed" and as the
// base of "endpoint.relay".
nlohmann::json named_event(std::string_view type, const std::string& name) {
  nlohmann::json event = endpoint_fields(name);
  event["type"] = type;
  return event;
}

// The same fields serve the log entry and, with "type" added by the caller, the event.
nlohmann::json failed_fields(const OpenFailure& failure) {
  nlohmann::json fields = endpoint_fields(failure.endpoint);
  fields["code"] = failure.code;
  return fields;
}

nlohmann::json relay_event(const std::string& name, const std::optional<std::string>& relay) {
  nlohmann::json event = named_event("endpoint.relay", name);
  event["homeRelay"] = relay ? nlohmann::json(*relay) : nlohmann::json(nullptr);
  return event;
}

// Starts the endpoint's accept loop and its home-relay watcher.
void start_endpoint_tasks(std::shared_ptr<Node> node, std::shared_ptr<EndpointState> endpoint,
                          std::shared_ptr<mesh::AddressWatch> watch,
                          std::optional<std::string> home_relay) {
  // Nothing escapes either task but an allocation failure; losing one then is harmless.
  asio::co_spawn(node->executor, run_accept_loop(node, endpoint), asio::detached);
  // The watcher starts from the watch and the home relay already reported in "endpoint.ready", so
  // only changes after that report are sent.
  asio::co_spawn(node->executor,
                 watch_home_relay(node, std::move(endpoint), std::move(watch),
                                  std::move(home_relay)),
                 asio::detached);
}

}  // namespace

namespace {

// An "endpoint.open" that passed every check up to the bind.
struct PreparedOpen {
  OpenRequest open;
  // Copies of a GateHook share the same gate and counters through their shared_ptrs, so the
  // library's hooks and the endpoint record see one set of objects.
  GateHook hook;
  // Holds the decoded secret key, moved in; it goes to the bind.
  mesh::EndpointSettings settings;
};

// The checks of "endpoint.open" (the first failing check wins), then the settings. Wipes the
// secret key text on every path.
Checked<PreparedOpen> prepare_open(Node& node, const nlohmann::json& request,
                                   std::optional<nlohmann::json>& secret_key, std::string name) {
  // Every early return goes through fail, so the secret text is wiped even when the failure has
  // nothing to do with the key.
  auto fail = [&](std::string_view code) {
    wipe_secret(secret_key);
    return Checked<PreparedOpen>(code);
  };
  // The request and name checks run before the table lookup and the key. A malformed request
  // reports its own code even when the name is taken or the key is bad.
  Checked<OpenRequest> checked = check_open_request(request, std::move(name), node.loopback_flag);
  if (!checked.ok()) return fail(checked.code());
  OpenRequest open = std::move(checked).value();
  {
    // The lock covers only the lookup and is released before the key decode and the bind.
    auto tables = node.tables.lock();
    if (endpoint_name_taken(*tables, open.name)) return fail("endpoint_exists");
  }
  if (!secret_key || !secret_key->is_string()) return fail("bad_secret");
  // The text is moved into the decoder, which wipes it. The emptied optional is reset right after,
  // so a later fail() has nothing left to wipe.
  std::optional<mesh::SecretKey> key =
      mesh::decode_secret_key(std::move(secret_key->get_ref<std::string&>()));
  secret_key.reset();
  if (!key) return fail("bad_secret");

  // Each endpoint gets a fresh gate and two separate refusal counters, recent and total. The last
  // member records whether the endpoint is own.
  GateHook hook{std::make_shared<Gate>(), std::make_shared<RefusalCounts>(),
                std::make_shared<RefusalCounts>(), open.purpose == Purpose::own};
  // hook is copied into the settings here and moved into the result below, so both hold the same
  // shared objects.
  mesh::EndpointSettings settings = make_endpoint_settings(open, std::move(*key), hook);
  return PreparedOpen{std::move(open), std::move(hook), std::move(settings)};
}

// The record of a bound endpoint, registered in the endpoints table.
std::shared_ptr<EndpointState> register_endpoint(Node& node, PreparedOpen prepared,
                                                 mesh::Endpoint handle) {
  // The id is read before the handle is moved into the record.
  const mesh::EndpointId id = handle.public_key();
  OpenRequest& open = prepared.open;
  // Built in place: the atomic counter makes the record immovable.
  std::shared_ptr<EndpointState> endpoint(new EndpointState{
      .name = std::move(open.name),
      .alpns = std::move(open.alpns),
      .relays = std::move(open.relays),
      .handle = std::move(handle),
      .gate = std::move(prepared.hook.gate),
      .refused_recent = std::move(prepared.hook.refused_recent),
      .refused_total = std::move(prepared.hook.refused_total),
      .id = id,
      .pending = {},
      .purpose = open.purpose,
      .local_network = open.local_network,
      .paths = open.paths,
  });
  // emplace leaves the table unchanged if the name is already present; prepare_open refused taken
  // names before the bind.
  auto tables = node.tables.lock();
  tables->endpoints.emplace(endpoint->name, endpoint);
  return endpoint;
}

// The "endpoint.ready" event of a registered endpoint; logs its entry on the way.
nlohmann::json announce_ready(Node& node, const EndpointState& endpoint,
                              const std::optional<std::string>& home_relay) {
  // Turns every local address the bound handle reports into text, in the handle's order.
  std::vector<std::string> sockets;
  for (const mesh::IpAddr& addr : endpoint.handle.local_addrs()) {
    sockets.push_back(socket_text(addr));
  }
  log_event(*node.logger, "endpoint.ready", ready_log_fields(endpoint, sockets.size()));
  return ready_event(endpoint, home_relay, sockets);
}

}  // namespace

// g++ 12 reports a mismatched new/delete of asio's coroutine frame in this function: a known
// false positive of its inliner on coroutine frames (the frame's own operator new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<OpenFailure>> open_endpoint(std::shared_ptr<Node> node,
                                                          nlohmann::json request,
                                                          std::optional<nlohmann::json> secret_key,
                                                          std::string name) {
  // name is passed as a copy, so it is still here to fill the failure record when a check fails.
  Checked<PreparedOpen> prepared = prepare_open(*node, request, secret_key, name);
  if (!prepared.ok()) co_return OpenFailure{std::move(name), std::string(prepared.code())};
  PreparedOpen& ready = prepared.value();
  mesh::Result<mesh::Endpoint> bound =
      co_await mesh::Endpoint::bind(node->executor, std::move(ready.settings));
  // From here on the name comes from the checked request, since the local copy fed the checks.
  if (!bound) co_return OpenFailure{ready.open.name, "bind_failed"};

  // Registered before "endpoint.ready" is queued, so the endpoint is already in the table when the
  // host sees the event.
  std::shared_ptr<EndpointState> endpoint =
      register_endpoint(*node, std::move(ready), std::move(bound).value());
  // One watch gives both the value "endpoint.ready" reports and the changes after it: a watch
  // made later would take a relay that connects meanwhile as its starting value, never report it.
  auto watch = std::make_shared<mesh::AddressWatch>(endpoint->handle.watch_addr());
  std::optional<std::string> home_relay = home_relay_of(watch->get());
  // send_control may wait for room in the frame queue. The tasks start only after the event is
  // queued, so no "endpoint.relay" can be queued ahead of "endpoint.ready".
  co_await send_control(node->frames, announce_ready(*node, *endpoint, home_relay));
  start_endpoint_tasks(node, std::move(endpoint), std::move(watch), std::move(home_relay));
  co_return std::nullopt;
}
#pragma GCC diagnostic pop

// The secret is taken out first so that `frame`, passed on as the request, never holds it;
// check_open_request requires that.
asio::awaitable<void> handle_endpoint_open(std::shared_ptr<Node> node, nlohmann::json frame) {
  std::optional<nlohmann::json> secret_key;
  if (auto it = frame.find("secretKey"); it != frame.end()) {
    secret_key.emplace(std::move(*it));
    frame.erase(it);
  }
  std::string name = read_text(frame, "endpoint");
  std::optional<OpenFailure> failure =
      co_await open_endpoint(node, std::move(frame), std::move(secret_key), std::move(name));
  // On success "endpoint.ready" has already been queued; only failures are reported here.
  if (!failure) co_return;
  log_event(*node->logger, "endpoint.failed", failed_fields(*failure));
  // failed_fields is built a second time because the event adds "type" to the fields that were
  // logged.
  nlohmann::json event = failed_fields(*failure);
  event["type"] = "endpoint.failed";
  co_await send_control(node->frames, std::move(event));
}

asio::awaitable<void> handle_endpoint_close(std::shared_ptr<Node> node, nlohmann::json frame) {
  const std::string name = read_text(frame, "endpoint");
  std::shared_ptr<EndpointState> endpoint;
  {
    // Under one lock the endpoint leaves the table and each connection of exactly this name is
    // marked closing with the normal code. When "a" closes, a connection of "ab" is left alone.
    auto tables = node->tables.lock();
    auto it = tables->endpoints.find(name);
    if (it != tables->endpoints.end()) {
      // Moved out of the map entry before erasing it, so the record lives on for the close below.
      endpoint = std::move(it->second);
      tables->endpoints.erase(it);
      for (auto& [id, conn] : tables->conns) {
        if (conn.endpoint != name) continue;
        mark_closing(conn, kCloseNormal);
      }
    }
  }
  // An unknown name gets an error that names the command and the endpoint; nothing else happens.
  if (!endpoint) {
    co_await send_error(node, "endpoint.close", "unknown_endpoint", endpoint_fields(name));
    co_return;
  }

  // The completion handler fires the signal whether close_endpoint_handle finished or threw.
  DoneSignal closed;
  asio::co_spawn(node->executor, close_endpoint_handle(endpoint),
                 [closed](std::exception_ptr) mutable { closed.fire(); });
  // A close that takes longer goes on by itself; it is not waited for again.
  (void)co_await closed.wait_for(kEndpointCloseWait);

  // Reported once the wait ends, whether or not the library close has finished.
  log_event(*node->logger, "endpoint.closed", endpoint_fields(endpoint->name));
  co_await send_control(node->frames, named_event("endpoint.closed", endpoint->name));
}

asio::awaitable<void> watch_home_relay(std::shared_ptr<Node> node,
                                       std::shared_ptr<EndpointState> endpoint,
                                       std::shared_ptr<mesh::AddressWatch> watch,
                                       std::optional<std::string> last_reported) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  AddressSource next = [watch] { return watch->next(); };
  // Wraps the watch as an AddressSource, so the same loop can run on scripted address sets in the
  // tests.
  co_await report_home_relay_changes(std::move(node), endpoint->name, std::move(last_reported),
                                     std::move(next));
}

asio::awaitable<void> report_home_relay_changes(std::shared_ptr<Node> node, std::string name,
                                                std::optional<std::string> last_reported,
                                                AddressSource next) {
  for (;;) {
    // None means no further change can come, and the loop ends without sending anything.
    std::optional<mesh::AddrSet> addresses = co_await next();
    if (!addresses) co_return;
    std::optional<std::string> home_relay = home_relay_of(*addresses);
    // A change of the IP addresses alone reports nothing.
    if (home_relay == last_reported) continue;
    // A change to no relay counts too and is sent with homeRelay null.
    last_reported = std::move(home_relay);
    co_await send_control(node->frames, relay_event(name, last_reported));
  }
}

// The shared_ptr keeps the record and its handle alive until the close completes, even after the
// record has left the table.
asio::awaitable<void> close_endpoint_handle(std::shared_ptr<EndpointState> endpoint) {
  co_await endpoint->handle.close();
}

}  // namespace p2p
