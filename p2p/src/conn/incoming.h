// Incoming connections: the accept loop of an endpoint, which decides on each attempt before
// any handshake work (path, paths setting, relay gate, per-address window, budget), and the
// handshake task of each attempt that passes. Both run on the worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <mesh/address.h>
#include <mesh/endpoint.h>

#include "gate/trust_gate.h"
#include "node/endpoint.h"

namespace p2p {

struct Node;

// What the accept loop does with an attempt, by its remote address alone.
enum class AttemptRoute {
  kRelayGate,        // a relay address: the peer must be on the allow list, or pairing on
  kRefusePath,       // refused with "path_not_allowed"
  kBudget,           // on to the connection budget
  kRetry,            // an unvalidated direct attempt: answered with a Retry, nothing counted
  kCheckSource,      // a validated direct attempt: the per-address check, then the budget
};

// The route of an attempt from `remote` (validated or not) on an endpoint with `paths`.
[[nodiscard]] AttemptRoute route_attempt(const mesh::TransportAddr& remote, bool validated,
                                         PathsMode paths);

// Whether a relay attempt from `peer` passes the gate: `peer` is on the allow list (whatever its
// protocols), or pairing is on.
[[nodiscard]] bool relay_peer_admitted(const GateState& gate, const PeerId& peer);

// Validated direct attempts one address may make per window on an endpoint of `purpose`.
[[nodiscard]] std::uint32_t attempts_per_address(Purpose purpose);

// Takes the endpoint's attempts one at a time and decides each before the next; ends when the
// endpoint no longer accepts.
asio::awaitable<void> run_accept_loop(std::shared_ptr<Node> node,
                                      std::shared_ptr<EndpointState> endpoint);

// The handshake of one attempt that passed (its `pending` already raised), within
// kIncomingHandshakeTimeout; then `pending` is lowered and the connection goes to admission, or
// the failure is counted as "handshake_failed".
asio::awaitable<void> handle_incoming(std::shared_ptr<Node> node,
                                      std::shared_ptr<EndpointState> endpoint,
                                      mesh::Incoming attempt);

}  // namespace p2p
