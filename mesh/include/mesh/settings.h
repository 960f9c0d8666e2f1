// Settings an endpoint is bound with. Values; the secret key makes them move-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/address.h"
#include "mesh/hooks.h"
#include "mesh/keys.h"

namespace mesh {

// One UDP socket to bind. Port 0 lets the system choose. A required socket that cannot be
// bound fails the bind; an optional one is left out.
struct SocketSpec {
  IpAddr addr;
  bool required = true;
};

// Local-network (mDNS) address lookup: announce this endpoint and query for others under
// `service_name` every `query_interval`.
struct LocalNetworkLookup {
  std::string service_name;
  std::chrono::milliseconds query_interval{700};
};

// The QUIC transport settings an endpoint offers on each of its connections; everything else
// is the library's default.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive_interval{0};  // 0: no keep-alive packets
  std::uint64_t peer_bidi_streams = 100;   // bidirectional streams the peer may have open
  std::uint64_t peer_uni_streams = 0;      // unidirectional streams the peer may have open
  std::uint64_t stream_receive_window = 1 << 20;       // bytes, per stream
  std::uint64_t connection_receive_window = 4 << 20;   // bytes, whole connection
};

struct EndpointSettings {
  SecretKey secret_key;
  // Application protocols (bytes) in preference order; the server side picks by this order.
  std::vector<std::string> alpns;
  // The endpoint's only hook object; none accepts everything.
  std::shared_ptr<Hooks> hooks;
  std::vector<SocketSpec> sockets;
  // Relay servers (serialised https URLs). No relay when empty.
  std::vector<std::string> relay_urls;
  std::optional<LocalNetworkLookup> local_network;
  TransportSettings transport;
};

}  // namespace mesh
