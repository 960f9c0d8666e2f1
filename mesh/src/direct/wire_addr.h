// Values the direct-path messages carry: a transaction id, and a UDP socket address (IPv4 or
// IPv6 address bytes and a port). Plain values, so the codecs of outside input need no sockets.
#pragma once

#include <array>
#include <cstdint>

namespace mesh::direct {

// The transaction id of a STUN request or of a probe.
using TxId = std::array<std::uint8_t, 12>;

struct WireAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4: the first 4 bytes
  std::uint16_t port = 0;

  friend bool operator==(const WireAddr&, const WireAddr&) = default;
};

}  // namespace mesh::direct
