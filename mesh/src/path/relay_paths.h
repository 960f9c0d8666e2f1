// What the path layer and the endpoint ask of a transport whose remote addresses stand for
// (relay, peer id) pairs rather than IP addresses (the relay transport, relay/). To the layer
// it is one more socket: it sends and receives through the Transport seam, reports what each of
// its addresses stands for (Transport::transport_addr), and gives out the address of a peer
// through one of its relays. Safe from any thread.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mesh/address.h"
#include "path/transport.h"

namespace mesh {

// True for the addresses a relay transport gives out: the discard-only prefix 100::/64, which
// no real peer has, so such an address never goes out of an IP socket.
inline bool is_relay_remote(const IpAddr& remote) {
  if (!remote.address().is_v6()) return false;
  const auto b = remote.address().to_v6().to_bytes();
  return b[0] == 0x01 && std::all_of(b.begin() + 1, b.begin() + 8, [](auto x) { return x == 0; });
}

class RelayPaths : public Transport {
 public:
  // The address standing for `id` through the relay `url`; none when `url` is not one of
  // this transport's relays or its peer table is full.
  virtual std::optional<IpAddr> remote_for(const std::string& url, const EndpointId& id) = 0;
  // The relays connected now, home relay first, carrying `own` as the id.
  virtual std::vector<RelayAddr> connected(const EndpointId& own) const = 0;
};

}  // namespace mesh
