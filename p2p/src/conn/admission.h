// Connection admission: the one decision, under the Node's tables lock, whether a handshaken
// connection may stay (endpoint still open, gate, pairing limit, duplicates, budget), its
// connection id and record, the "conn.opened" event and the start of its watchers. Runs inside
// the incoming-connection and dial tasks on the worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <mesh/connection.h>

#include "conn/conn.h"
#include "gate/trust_gate.h"
#include "ipc/json.h"
#include "node/endpoint.h"

namespace p2p {

struct Node;
struct NodeTables;

// Who opened a connection, as ConnRecord::initiator holds it.
inline constexpr std::uint8_t kInitiatorRemote = 0;
inline constexpr std::uint8_t kInitiatorLocal = 1;

// Connection records an endpoint of `purpose` may have (plus set-ups, where those count).
[[nodiscard]] std::uint64_t conn_budget(Purpose purpose);

// The refusal reason counted for a close code admission refuses with.
[[nodiscard]] std::string_view refusal_reason_for_code(std::uint32_t code);

// The "conn.opened" event of connection `id` of endpoint `endpoint`; "dial" and "existing" only
// when `dial` is given (its value copied as the host sent it).
[[nodiscard]] Json conn_opened_event(std::uint64_t id, const std::string& endpoint,
                                     const ConnRecord& record, std::string path,
                                     const std::optional<Json>& dial, bool existing);

// For a dial that lost a crossed duplicate: "conn.opened" of the kept record `kept` with path
// "unknown" and existing true. None without a dial or when `kept` is not in `conns`.
[[nodiscard]] std::optional<Json> report_kept_conn(
    const std::optional<Json>& dial, const std::unordered_map<std::uint64_t, ConnRecord>& conns,
    std::uint64_t kept, const EndpointState& endpoint);

// Records of endpoint `name` that are paired and not closing.
[[nodiscard]] std::uint64_t count_pairing_conns(
    const std::unordered_map<std::uint64_t, ConnRecord>& conns, const std::string& name);

// Of two crossed connections between `own` and `peer`, whether the new one, opened by
// `initiator`, is the one the smaller id dialled (so both ends keep the same connection).
[[nodiscard]] bool new_crossed_conn_survives(const PeerId& own, const PeerId& peer,
                                             std::uint8_t initiator);

// What admission decided.
struct Admission {
  std::uint64_t id = 0;            // the new connection id; 0 when refused
  std::uint32_t refusal_code = 0;  // the close code of a refusal
  std::optional<Json> answer;      // admitted: "conn.opened"; refused: a crossed dial's answer
};

// The decision of admission for a connection with protocol `alpn` to `peer`: the checks, the
// close of a replaced duplicate, and for an admitted connection its id and record. Requires: the
// tables lock held (as `tables`); takes the endpoint's gate read lock inside it.
[[nodiscard]] Admission decide_admission(NodeTables& tables, Node& node,
                                         const EndpointState& endpoint,
                                         const mesh::Connection& connection, const std::string& alpn,
                                         const PeerId& peer, const std::string& path,
                                         std::uint8_t initiator, const std::optional<Json>& dial);

// Admits or refuses a handshaken connection: on admission logs "conn.opened", sends the event
// and starts the connection's watchers; on refusal counts the reason in both refusal maps,
// closes the connection with the code and answers a dial. Does not touch `pending`.
asio::awaitable<void> admit_connection(mesh::Connection connection, std::optional<Json> dial,
                                       std::shared_ptr<Node> node,
                                       std::shared_ptr<EndpointState> endpoint,
                                       std::uint8_t initiator);

}  // namespace p2p
