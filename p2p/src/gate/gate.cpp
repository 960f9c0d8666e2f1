// The trust gate's rules: identifiers, close codes and the allow-list checks.
#include "gate/gate.h"

#include <algorithm>
#include <array>
#include <utility>

#include <lorquin/utf8.h>
#include <mesh/encoding.h>

#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/endpoint.h"
#include "node/node.h"

namespace p2p {

// Splits an identifier after kAlpnPrefix at its last '/'. The left part is the name and the right
// part must be decimal digits. For example, prefix + "own-messages/12" gives name "own-messages"
// and version 12. "own-messages/012", "own-messages/0", "own-messages/" or a text with no slash
// give none. A name may itself hold '/'.
std::optional<Alpn> parse_alpn(std::string_view text) {
  if (!text.starts_with(kAlpnPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kAlpnPrefix.size());
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(slash + 1);
  // The leading-zero test also rejects "0", so every parsed version is at least 1 and has exactly
  // one spelling.
  if (digits.empty() || digits.size() > kMaxAlpnVersionDigits || digits.front() == '0') return std::nullopt;
  std::uint32_t version = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return Alpn{std::string(rest.substr(0, slash)), version};
}

// Own endpoints take the own-pair and own-messages names, other endpoints only team-messages. Any
// version passes, and unparsable text never does.
bool purpose_allows_name(bool own, std::string_view text) {
  const std::optional<Alpn> alpn = parse_alpn(text);
  if (!alpn) return false;
  if (own) return alpn->name == "own-pair" || alpn->name == "own-messages";
  return alpn->name == "team-messages";
}

// Orders identifiers by name, newest version first within a name; for example a/1, b/2, a/3 (after
// the prefix) become a/3, a/1, b/2. Unparsable texts share a default-constructed key and keep
// their input order among themselves.
std::vector<std::string> order_alpn_list(std::vector<std::string> alpns) {
  struct Keyed {
    Alpn key;
    std::string text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(alpns.size());
  for (std::string& text : alpns) {
    std::optional<Alpn> key = parse_alpn(text);
    keyed.push_back({key.value_or(Alpn{}), std::move(text)});
  }
  // std::string compares by unsigned bytes through char_traits<char>, so a prefix sorts first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key.name != b.key.name) return a.key.name < b.key.name;
    return a.key.version > b.key.version;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) {
    // Equal parsed texts have equal keys and end up next to each other, so comparing with the last
    // kept text drops the repeats.
    if (!out.empty() && out.back() == k.text) continue;
    out.push_back(std::move(k.text));
  }
  return out;
}

namespace {

// Null means the peer has no entry at all; callers refuse it just as they would an empty list.
const std::vector<std::string>* listed(const GateState& state, const PeerId& peer) {
  const auto it = state.allow.find(peer);
  return it == state.allow.end() ? nullptr : &it->second;
}

}  // namespace

// Exact text match only: listing own-messages/2 allows neither /1 nor /3, and pairing plays no
// part.
bool allows_outgoing(const GateState& state, const PeerId& peer, std::string_view alpn) {
  const std::vector<std::string>* list = listed(state, peer);
  return list != nullptr && std::find(list->begin(), list->end(), alpn) != list->end();
}

// While pairing is on, any peer, listed or not, may also come in on own-pair of any version.
bool allows_incoming(const GateState& state, const PeerId& peer, std::string_view alpn) {
  if (allows_outgoing(state, peer, alpn)) return true;
  if (!state.pairing) return false;
  const std::optional<Alpn> parsed = parse_alpn(alpn);
  return parsed && parsed->name == "own-pair";
}

// Used once the allow checks have failed. With the list {own-messages/2}, asking for
// own-messages/1 finds a higher listed version and gives kCloseProtocolRetired, while
// own-messages/3 gives kCloseNotAllowed. An unlisted peer or unparsable text always gets
// kCloseNotAllowed.
std::uint32_t refusal_close_code(const GateState& state, const PeerId& peer,
                                 std::string_view alpn) {
  const std::vector<std::string>* list = listed(state, peer);
  const std::optional<Alpn> asked = parse_alpn(alpn);
  if (list == nullptr || !asked) return kCloseNotAllowed;
  for (const std::string& text : *list) {
    const std::optional<Alpn> have = parse_alpn(text);
    if (have && have->name == asked->name && have->version > asked->version) {
      return kCloseProtocolRetired;
    }
  }
  return kCloseNotAllowed;
}

// The code indexes kNames, so 4 is "protocol_retired" and 8 is "not_allowed"; codes from 9 up are
// "unknown".
std::string_view close_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "normal",    "revoked",  "switch_off", "stale_trust", "protocol_retired",
      "over_budget", "bad_frame", "duplicate", "not_allowed"};
  return code < kNames.size() ? kNames[code] : "unknown";
}

CloseReason close_reason(std::uint32_t code) {
  return CloseReason{code, std::string(close_code_name(code))};
}

// Outgoing attempts never pass through pairing, only through an exact list match after the purpose
// test.
bool gate_before_connect(const GateHook& hook, const PeerId& remote, std::string_view alpn_bytes) {
  const std::string alpn = lorquin::to_valid_utf8(alpn_bytes);
  if (!purpose_allows_name(hook.own, alpn)) return false;
  return allows_outgoing(*hook.gate->read(), remote, alpn);
}

std::optional<CloseReason> gate_after_handshake(const GateHook& hook, const PeerId& remote,
                                                std::string_view alpn_bytes) {
  const std::string alpn = lorquin::to_valid_utf8(alpn_bytes);
  // Purpose comes first, so a purpose mismatch closes with not_allowed even where the list would
  // call the version retired.
  const bool purpose_ok = purpose_allows_name(hook.own, alpn);
  std::uint32_t code = kCloseNotAllowed;
  {
    // The read guard ends with this block, so the counters are bumped with the gate released.
    const auto state = hook.gate->read();
    if (purpose_ok && allows_incoming(*state, remote, alpn)) return std::nullopt;
    if (purpose_ok) code = refusal_close_code(*state, remote, alpn);
  }
  const std::string_view reason =
      code == kCloseProtocolRetired ? kRefusedProtocolRetired : kRefusedNotAllowed;
  bump_refusal_counter(*hook.refused_recent, reason);
  bump_refusal_counter(*hook.refused_total, reason);
  return close_reason(code);
}

namespace {

class GateHooks final : public mesh::Hooks {
 public:
  explicit GateHooks(GateHook hook) : hook_(std::move(hook)) {}

  asio::awaitable<bool> before_connect(mesh::PeerAddr remote, std::string alpn) override {
    co_return gate_before_connect(hook_, remote.id.bytes(), alpn);
  }

  asio::awaitable<mesh::HandshakeVerdict> after_handshake(mesh::ConnectionInfo info) override {
    std::optional<CloseReason> reject = gate_after_handshake(hook_, info.remote_id.bytes(), info.alpn);
    if (!reject) co_return mesh::HandshakeVerdict::accepted();
    co_return mesh::HandshakeVerdict::rejected(reject->code, std::move(reject->reason));
  }

 private:
  const GateHook hook_;
};

}  // namespace

std::shared_ptr<mesh::Hooks> make_gate_hooks(GateHook hook) {
  return std::make_shared<GateHooks>(std::move(hook));
}

// A missing or non-array "peers" counts as empty and so installs an empty allow map. Any malformed
// entry fails the whole request with "bad_peer", but identifiers the purpose does not take are
// dropped silently. Peers left with none, and the endpoint's own id, are skipped; a repeated id
// keeps its last entry.
Checked<AllowSet> check_allow_set(const nlohmann::json& request, const PeerId& own_id,
                                  bool own) {
  AllowSet out;
  const std::optional<std::uint64_t> generation = read_u64(request, "generation");
  if (!generation) return "bad_generation";
  out.generation = *generation;

  static const nlohmann::json kNoPeers = nlohmann::json::array();
  const nlohmann::json* peers = find_field(request, "peers");
  if (peers == nullptr || !peers->is_array()) peers = &kNoPeers;
  if (peers->size() > kMaxAllowPeers) return "too_many_peers";
  out.peers_in_request = peers->size();

  for (const nlohmann::json& entry : *peers) {
    const nlohmann::json* id_text = find_field(entry, "endpointId");
    const nlohmann::json* alpns = find_field(entry, "alpns");
    PeerId id{};
    if (id_text == nullptr || !id_text->is_string() ||
        !mesh::hex_decode(id_text->get_ref<const std::string&>(), id)) {
      return "bad_peer";
    }
    if (alpns == nullptr || !alpns->is_array() || alpns->size() > kMaxPeerAlpns) return "bad_peer";
    std::vector<std::string> kept;
    for (const nlohmann::json& alpn : *alpns) {
      if (!alpn.is_string()) return "bad_peer";
      const std::string& text = alpn.get_ref<const std::string&>();
      if (purpose_allows_name(own, text)) kept.push_back(text);
    }
    if (kept.empty() || id == own_id) continue;
    out.allow[id] = std::move(kept);
  }

  out.pairing = read_bool(request, "pairing").value_or(false);
  // Checked after the peers, so peer errors are reported first; only own endpoints may turn
  // pairing on.
  if (out.pairing && !own) return "pairing_not_allowed";
  return out;
}

// Looks up a caller-chosen code keyed by the peer's hex id. Values above 8, or values read_u64
// cannot read, give none, which keeps the result within the codes close_code_name names.
std::optional<std::uint32_t> requested_close_code(const nlohmann::json& close_codes,
                                                  const PeerId& peer) {
  const std::optional<std::uint64_t> code = read_u64(close_codes, mesh::hex_encode(peer));
  if (!code || *code >= 9) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

// Only a strictly newer generation is taken: with 5 installed, 4 and 5 are refused and 6 is taken,
// while the first set is taken at any number. All three fields change under one guard, and a
// refused set changes nothing.
bool install_allow_set(Gate& gate, AllowSet set) {
  const auto state = gate.lock();
  if (state->generation && set.generation <= *state->generation) return false;
  state->generation = set.generation;
  state->allow = std::move(set.allow);
  state->pairing = set.pairing;
  return true;
}

namespace {

nlohmann::json endpoint_extra(const std::string& name) {
  nlohmann::json extra = nlohmann::json::object();
  extra["endpoint"] = name;
  return extra;
}

nlohmann::json stale_extra(const std::string& name, std::uint64_t generation) {
  nlohmann::json extra = endpoint_extra(name);
  extra["generation"] = generation;
  return extra;
}

nlohmann::json applied_log_fields(const std::string& name, const AllowSet& set,
                                  std::uint64_t closed) {
  nlohmann::json fields = endpoint_extra(name);
  fields["generation"] = set.generation;
  fields["peers"] = set.peers_in_request;
  fields["pairing"] = set.pairing;
  fields["closed"] = closed;
  return fields;
}

nlohmann::json applied_event(const std::string& name, std::uint64_t generation,
                             std::uint64_t closed) {
  nlohmann::json event = endpoint_extra(name);
  event["type"] = "allow.applied";
  event["generation"] = generation;
  event["closed"] = closed;
  return event;
}

// Closes the endpoint's connections that the gate's contents no longer allow; returns how many.
// Takes the tables lock, then the gate's read lock.
std::uint64_t close_disallowed(Node& node, const EndpointState& endpoint,
                               const nlohmann::json& close_codes) {
  std::uint64_t closed = 0;
  auto tables = node.tables.lock();
  const auto gate_state = endpoint.gate->read();
  const GateState& state = *gate_state;
  for (auto& [id, conn] : tables->conns) {
    // Connections already marked closing are skipped, so a later allow.set neither closes nor
    // counts them again.
    if (conn.endpoint != endpoint.name || conn.closing != 0) continue;
    // Only connections the endpoint did not open may stay through pairing.
    const bool allowed = conn.initiator == 1 ? allows_outgoing(state, conn.peer, conn.alpn)
                                             : allows_incoming(state, conn.peer, conn.alpn);
    if (allowed) continue;
    // A code named for the peer in closeCodes wins. Otherwise, for example, a connection on
    // own-messages/1 after the list moved to own-messages/2 closes with 4, "protocol_retired".
    const std::uint32_t code = requested_close_code(close_codes, conn.peer)
                                   .value_or(refusal_close_code(state, conn.peer, conn.alpn));
    conn.closing = 1;
    conn.close_code = code;
    conn.connection.close(code, std::string(close_code_name(code)));
    ++closed;
  }
  return closed;
}

}  // namespace

// Each failure sends an allow.set error naming the endpoint and returns before anything changes.
// On success, connections the new state refuses are closed, then the result is logged and sent as
// allow.applied.
asio::awaitable<void> handle_allow_set(std::shared_ptr<Node> node, nlohmann::json frame) {
  const std::string name = read_text(frame, "endpoint");
  const std::shared_ptr<EndpointState> endpoint = find_endpoint(*node, name);
  if (!endpoint) {
    co_await send_error(node, "allow.set", "unknown_endpoint", endpoint_extra(name));
    co_return;
  }
  Checked<AllowSet> checked =
      check_allow_set(frame, endpoint->id.bytes(), endpoint->purpose == Purpose::own);
  if (!checked.ok()) {
    co_await send_error(node, "allow.set", std::string(checked.code()), endpoint_extra(name));
    co_return;
  }
  AllowSet set = std::move(checked).value();
  const std::uint64_t generation = set.generation;
  // Built before the set is moved away; the closed count is filled in after the sweep.
  nlohmann::json log_fields = applied_log_fields(name, set, 0);
  // A stale generation leaves the gate as it was and closes nothing.
  if (!install_allow_set(*endpoint->gate, std::move(set))) {
    co_await send_error(node, "allow.set", "stale_generation", stale_extra(name, generation));
    co_return;
  }

  static const nlohmann::json kNoCloseCodes = nlohmann::json::object();
  const nlohmann::json* close_codes = find_field(frame, "closeCodes");
  // Without a closeCodes object no peer has a chosen code, so every close uses the refusal rule.
  if (close_codes == nullptr || !close_codes->is_object()) close_codes = &kNoCloseCodes;
  // Runs after the install, so connections are judged by the new lists.
  const std::uint64_t closed = close_disallowed(*node, *endpoint, *close_codes);

  log_fields["closed"] = closed;
  log_event(*node->logger, "allow.applied", std::move(log_fields));
  co_await send_control(node->frames, applied_event(name, generation, closed));
}

}  // namespace p2p
