// "allow.set": checks, install and the handler.
#include "gate/allow_set.h"

#include <string_view>
#include <utility>

#include <mesh/encoding.h>

#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/endpoint.h"
#include "node/node.h"

namespace p2p {

// Checks return at the first failure, so a bad generation masks too many peers, and a bad peer
// masks a pairing request on a team endpoint.
Checked<AllowSet> check_allow_set(const nlohmann::json& request, const PeerId& own_id,
                                  bool own) {
  AllowSet out;
  const std::optional<std::uint64_t> generation = read_u64(request, "generation");
  // Only an unsigned JSON integer is accepted: 5.0, "5" and -1 all fail. 0 is a valid generation.
  if (!generation) return "bad_generation";
  out.generation = *generation;

  static const nlohmann::json kNoPeers = nlohmann::json::array();
  const nlohmann::json* peers = find_field(request, "peers");
  // An absent or non-array "peers" is treated as an empty list rather than an error. Installing
  // the result then empties the allow list.
  if (peers == nullptr || !peers->is_array()) peers = &kNoPeers;
  // The limit applies to raw entries before any is parsed: 4096 entries pass and 4097 fail, even
  // when all name the same peer.
  if (peers->size() > kMaxAllowPeers) return "too_many_peers";
  out.peers_in_request = peers->size();

  for (const nlohmann::json& entry : *peers) {
    const nlohmann::json* id_text = find_field(entry, "endpointId");
    const nlohmann::json* alpns = find_field(entry, "alpns");
    PeerId id{};
    // The id must decode exactly: in the tests, upper-case digits and 63 or 65 characters give
    // "bad_peer".
    if (id_text == nullptr || !id_text->is_string() ||
        !mesh::hex_decode(id_text->get_ref<const std::string&>(), id)) {
      return "bad_peer";
    }
    // An empty alpns array passes this check; the peer is then skipped silently below.
    if (alpns == nullptr || !alpns->is_array() || alpns->size() > kMaxPeerAlpns) return "bad_peer";
    std::vector<std::string> kept;
    for (const nlohmann::json& alpn : *alpns) {
      if (!alpn.is_string()) return "bad_peer";
      const std::string& text = alpn.get_ref<const std::string&>();
      // Names the purpose does not allow are dropped without error. Duplicates are kept in request
      // order.
      if (purpose_allows_name(own, text)) kept.push_back(text);
    }
    // A peer left with no names, or equal to the endpoint's own id, is skipped without error but
    // still counted in peers_in_request.
    if (kept.empty() || id == own_id) continue;
    // A later entry for the same peer replaces the earlier list rather than merging with it.
    out.allow[id] = std::move(kept);
  }

  // Only a JSON true turns pairing on. A string "true" reads as off, so on a team endpoint it
  // passes the next check.
  out.pairing = read_bool(request, "pairing").value_or(false);
  if (out.pairing && !own) return "pairing_not_allowed";
  return out;
}

std::optional<std::uint32_t> requested_close_code(const nlohmann::json& close_codes,
                                                  const PeerId& peer) {
  // The lookup key is the peer's hex encoding. The test shows that an upper-case key is not found,
  // so the request must use lowercase digits.
  const std::optional<std::uint64_t> code = read_u64(close_codes, mesh::hex_encode(peer));
  // Out-of-range or non-integer values give none, so the caller falls back to the gate's own
  // refusal code.
  if (!code || *code >= kCloseCodeCount) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

bool install_allow_set(Gate& gate, AllowSet set) {
  const auto state = gate.lock();
  // Before the first install no generation is stored, so any value, 0 included, is accepted. After
  // that, an equal generation is refused just like an older one.
  if (state->generation && set.generation <= *state->generation) return false;
  state->generation = set.generation;
  state->allow = std::move(set.allow);
  state->pairing = set.pairing;
  return true;
}

namespace {

nlohmann::json stale_extra(const std::string& name, std::uint64_t generation) {
  nlohmann::json extra = endpoint_fields(name);
  extra["generation"] = generation;
  return extra;
}

nlohmann::json applied_log_fields(const std::string& name, const AllowSet& set,
                                  std::uint64_t closed) {
  nlohmann::json fields = endpoint_fields(name);
  fields["generation"] = set.generation;
  fields["peers"] = set.peers_in_request;
  fields["pairing"] = set.pairing;
  fields["closed"] = closed;
  return fields;
}

nlohmann::json applied_event(const std::string& name, std::uint64_t generation,
                             std::uint64_t closed) {
  nlohmann::json event = endpoint_fields(name);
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
  // The gate's read lock is taken while the tables lock is held; other code taking both locks has
  // to keep this order.
  const auto gate_state = endpoint.gate->read();
  const GateState& state = *gate_state;
  for (auto& [id, conn] : tables->conns) {
    // Other endpoints' records and records already closing are left alone. An earlier close code,
    // such as 7 in the test, survives, and such records are not counted.
    if (conn.endpoint != endpoint.name || conn.closing != 0) continue;
    // An initiator of 1 means this endpoint dialled, so the record is judged as outgoing;
    // otherwise it is judged as incoming.
    const bool allowed = conn.initiator == 1 ? allows_outgoing(state, conn.peer, conn.alpn)
                                             : allows_incoming(state, conn.peer, conn.alpn);
    if (allowed) continue;
    const std::uint32_t code = requested_close_code(close_codes, conn.peer)
                                   .value_or(refusal_close_code(state, conn.peer, conn.alpn));
    mark_closing(conn, code);
    ++closed;
  }
  return closed;
}

}  // namespace

asio::awaitable<void> handle_allow_set(std::shared_ptr<Node> node, nlohmann::json frame) {
  const std::string name = read_text(frame, "endpoint");
  const std::shared_ptr<EndpointState> endpoint = find_endpoint(*node, name);
  if (!endpoint) {
    co_await send_error(node, "allow.set", "unknown_endpoint", endpoint_fields(name));
    co_return;
  }
  Checked<AllowSet> checked =
      check_allow_set(frame, endpoint->id.bytes(), endpoint->purpose == Purpose::own);
  if (!checked.ok()) {
    co_await send_error(node, "allow.set", std::string(checked.code()), endpoint_fields(name));
    co_return;
  }
  AllowSet set = std::move(checked).value();
  const std::uint64_t generation = set.generation;
  // The log fields are built before `set` is moved into the gate; "closed" is filled in once it is
  // known.
  nlohmann::json log_fields = applied_log_fields(name, set, 0);
  // Installing before closing means connections are judged against the new contents. A stale
  // request returns here and closes nothing.
  if (!install_allow_set(*endpoint->gate, std::move(set))) {
    co_await send_error(node, "allow.set", "stale_generation", stale_extra(name, generation));
    co_return;
  }

  static const nlohmann::json kNoCloseCodes = nlohmann::json::object();
  const nlohmann::json* close_codes = find_field(frame, "closeCodes");
  // An absent or non-object "closeCodes" leaves every close code to the gate.
  if (close_codes == nullptr || !close_codes->is_object()) close_codes = &kNoCloseCodes;
  const std::uint64_t closed = close_disallowed(*node, *endpoint, *close_codes);

  log_fields["closed"] = closed;
  log_event(*node->logger, "allow.applied", std::move(log_fields));
  co_await send_control(node->frames, applied_event(name, generation, closed));
}

}  // namespace p2p
