// Endpoints of the sidecar: their shared state and the operations the rest of the sidecar calls.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace p2p {

// One opened endpoint; shared by the Node's table and every task that works for it.
struct EndpointState;

// Closes the endpoint's library endpoint and completes when it has closed.
asio::awaitable<void> close_endpoint_handle(std::shared_ptr<EndpointState> endpoint);

}  // namespace p2p
