// Incoming connections.
#include "conn/incoming.h"

#include <optional>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "conn/admission.h"
#include "conn/deadline.h"
#include "conn/path_kind.h"
#include "node/node.h"
#include "node/refusals.h"
#include "node/status.h"
#include "sidecar_limits.h"

namespace p2p {

AttemptRoute route_attempt(const mesh::TransportAddr& remote, bool validated, PathsMode paths) {
  // The paths setting plays no part for relay addresses.
  if (std::holds_alternative<mesh::RelayAddr>(remote)) return AttemptRoute::kRelayGate;
  const auto* ip = std::get_if<mesh::IpAddr>(&remote);
  if (ip == nullptr) return AttemptRoute::kRefusePath;
  switch (paths) {
    case PathsMode::relay:
      return AttemptRoute::kRefusePath;
    case PathsMode::loopback:
      return is_loopback_ip(ip->address()) ? AttemptRoute::kBudget : AttemptRoute::kRefusePath;
    case PathsMode::direct:
      return validated ? AttemptRoute::kCheckSource : AttemptRoute::kRetry;
  }
  return AttemptRoute::kRefusePath;
}

bool relay_peer_admitted(const GateState& gate, const PeerId& peer) {
  return gate.allow.contains(peer) || gate.pairing;
}

std::uint32_t attempts_per_address(Purpose purpose) {
  return purpose == Purpose::own ? kOwnAttemptsPerAddress : kTeamAttemptsPerAddress;
}

namespace {

// The reason an attempt is refused with, or none when it goes on to the budget. A retried
// attempt is consumed here (`attempt` is left empty).
std::optional<std::string_view> screen_attempt(EndpointState& endpoint,
                                               std::optional<mesh::Incoming>& attempt) {
  const mesh::TransportAddr& remote = attempt->remote_addr();
  switch (route_attempt(remote, attempt->is_validated(), endpoint.paths)) {
    case AttemptRoute::kRelayGate: {
      const PeerId& peer = std::get<mesh::RelayAddr>(remote).id.bytes();
      if (relay_peer_admitted(*endpoint.gate->read(), peer)) return std::nullopt;
      return kRefusedNotAllowed;
    }
    case AttemptRoute::kRefusePath:
      return kRefusedPathNotAllowed;
    case AttemptRoute::kBudget:
      return std::nullopt;
    case AttemptRoute::kRetry: {
      // An attempt handed back (it already answers a Retry) is let go of, which refuses it;
      // nothing is counted either way.
      std::optional<mesh::Incoming> back = std::move(*attempt).retry();
      attempt.reset();
      return std::nullopt;
    }
    case AttemptRoute::kCheckSource: {
      const auto& address = std::get<mesh::IpAddr>(remote).address();
      if (check_source(endpoint.sources, address, attempts_per_address(endpoint.purpose))) {
        return std::nullopt;
      }
      return kRefusedOverBudget;
    }
  }
  return kRefusedPathNotAllowed;
}

// Decides one attempt completely, starting its handshake task when it passes.
void decide_attempt(const std::shared_ptr<Node>& node,
                    const std::shared_ptr<EndpointState>& endpoint, mesh::Incoming incoming) {
  std::optional<mesh::Incoming> attempt(std::move(incoming));
  std::optional<std::string_view> refusal = screen_attempt(*endpoint, attempt);
  if (!attempt) return;  // retried
  if (!refusal) {
    // Reading the sum and raising `pending` are two steps; admission checks the budget again.
    const std::uint64_t conns = count_endpoint_conns(*node, endpoint->name);
    const std::uint64_t pending = endpoint->pending.load(std::memory_order_acquire);
    if (conns + pending >= conn_budget(endpoint->purpose)) refusal = kRefusedOverBudget;
  }
  if (refusal) {
    count_refusal(*endpoint, *refusal);
    std::move(*attempt).refuse();
    return;
  }
  endpoint->pending.fetch_add(1);
  // The task counts its own failures; nothing else escapes it.
  asio::co_spawn(node->executor, handle_incoming(node, endpoint, std::move(*attempt)),
                 asio::detached);
}

// Waits for the handshake's outcome; owning it here means a cancelled wait drops (abandons) it.
asio::awaitable<mesh::Result<mesh::Connection>> finish_handshake(mesh::Handshake handshake) {
  co_return co_await handshake.wait();
}

}  // namespace

asio::awaitable<void> run_accept_loop(std::shared_ptr<Node> node,
                                      std::shared_ptr<EndpointState> endpoint) {
  for (;;) {
    std::optional<mesh::Incoming> attempt = co_await endpoint->handle.accept();
    if (!attempt) co_return;
    decide_attempt(node, endpoint, std::move(*attempt));
  }
}

asio::awaitable<void> handle_incoming(std::shared_ptr<Node> node,
                                      std::shared_ptr<EndpointState> endpoint,
                                      mesh::Incoming attempt) {
  std::optional<mesh::Result<mesh::Connection>> outcome;
  mesh::Result<mesh::Handshake> handshake = std::move(attempt).accept();
  if (handshake) {
    outcome = co_await within(finish_handshake(std::move(handshake).value()),
                              kIncomingHandshakeTimeout);
  }
  // A failed attempt is counted before it leaves `pending`, so whoever sees it gone also sees
  // its refusal.
  if (!outcome || !*outcome) {
    count_refusal(*endpoint, kRefusedHandshakeFailed);
    endpoint->pending.fetch_sub(1);
    co_return;
  }
  endpoint->pending.fetch_sub(1);
  co_await admit_connection(std::move(*outcome).value(), std::nullopt, node, endpoint,
                            kInitiatorRemote);
}

}  // namespace p2p
