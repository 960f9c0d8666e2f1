// Transport addresses of endpoints: an IP socket address, an address through a relay server,
// or an address of a custom transport; and the peer address a connect is given. Values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mesh/keys.h"

namespace mesh {

// An IPv4 or IPv6 socket address (with port; IPv6 with its scope id).
using IpAddr = asio::ip::udp::endpoint;

// Endpoint `id` as reached through the relay server with the serialised URL `url`.
struct RelayAddr {
  std::string url;
  EndpointId id;

  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};

// An address of a transport other than UDP and relays: opaque bytes of a transport `kind`.
struct CustomAddr {
  std::uint64_t kind = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

using TransportAddr = std::variant<IpAddr, RelayAddr, CustomAddr>;

// The set of transport addresses at which an endpoint can be reached, in the library's order:
// its relay addresses (the relays it is connected to), then its IP socket addresses.
using AddrSet = std::vector<TransportAddr>;

// Where to find a peer for a connect: its id, at most one relay URL (serialised) and a set of
// direct socket addresses (duplicates collapse; the order given is the order tried).
struct PeerAddr {
  EndpointId id;
  std::optional<std::string> relay_url;
  std::vector<IpAddr> direct;
};

}  // namespace mesh
