// Endpoints of the sidecar.
#include "endpoint.h"

namespace p2p {

struct EndpointState {};

asio::awaitable<void> close_endpoint_handle(std::shared_ptr<EndpointState> endpoint) {
  (void)endpoint;
  co_return;
}

}  // namespace p2p
