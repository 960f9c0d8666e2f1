// Header-only: the settings of a benchmark's mesh endpoint, one required socket on 127.0.0.1
// with an ephemeral port, a fresh key and one application protocol.
#pragma once

#include <optional>

#include "mesh/settings.h"

namespace bench {

inline constexpr const char* kMeshAlpn = "lorquin/bench/1";

inline mesh::EndpointSettings loopback_settings(mesh::TransportSettings transport = {}) {
  return mesh::EndpointSettings{
      mesh::SecretKey::generate(),
      {kMeshAlpn},
      nullptr,
      {{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), true}},
      {},
      std::nullopt,
      transport};
}

}  // namespace bench
