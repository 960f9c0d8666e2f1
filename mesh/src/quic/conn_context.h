// What a connection needs from its endpoint, and nothing more: the path layer (whose strand the
// connection runs on), the clock, the hooks, the direct-path manager, the offered ALPNs, the
// transport settings, the TLS identity and the stateless-reset secret, and a way to be
// forgotten once gone. The endpoint shell implements it; connections hold it by shared_ptr,
// which keeps the endpoint alive while any of them is. The fields never change after bind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/tls.h"
#include "mesh/hooks.h"
#include "mesh/settings.h"
#include "path/path_layer.h"
#include "quic/initial.h"
#include "util/clock.h"

namespace mesh {

class ConnState;
namespace direct {
class DirectManager;
}

class ConnContext {
 public:
  ConnContext(std::vector<std::string> alpns, std::shared_ptr<Hooks> hooks,
              TransportSettings transport, std::shared_ptr<TlsIdentity> identity,
              std::shared_ptr<PathLayer> paths, std::shared_ptr<Clock> clock)
      : alpns(std::move(alpns)),
        hooks(std::move(hooks)),
        transport(transport),
        identity(std::move(identity)),
        paths(std::move(paths)),
        clock(std::move(clock)) {}
  virtual ~ConnContext() = default;
  ConnContext(const ConnContext&) = delete;
  ConnContext& operator=(const ConnContext&) = delete;

  // A connection is gone (closed, routes removed, alarm cancelled): forget it. Called on the
  // connection's strand.
  virtual void remove_conn(const ConnState* conn) = 0;

  const std::vector<std::string> alpns;  // a server connection's choice, in preference order
  const std::shared_ptr<Hooks> hooks;    // none: every handshake is accepted
  const TransportSettings transport;
  const std::shared_ptr<TlsIdentity> identity;
  const std::shared_ptr<PathLayer> paths;
  const std::shared_ptr<Clock> clock;
  // The direct-path manager: set once at bind, for an endpoint with both relays and IP
  // sockets; none otherwise.
  std::shared_ptr<direct::DirectManager> direct;
  Secret reset_secret{};  // stateless reset tokens; random per endpoint
};

}  // namespace mesh
