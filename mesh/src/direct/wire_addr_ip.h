// WireAddr to and from socket addresses. IPv4-mapped IPv6 addresses become IPv4.
#pragma once

#include <algorithm>

#include "direct/wire_addr.h"
#include "mesh/address.h"

namespace mesh::direct {

inline WireAddr to_wire(const IpAddr& e) {
  WireAddr w;
  w.port = e.port();
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), w.ip.begin());
  } else {
    w.v6 = true;
    w.ip = a.to_v6().to_bytes();
  }
  return w;
}

// For IPv4, only the first four ip bytes are read; bytes 4 to 15 are ignored.
inline IpAddr to_ip(const WireAddr& w) {
  if (w.v6) return IpAddr(asio::ip::address_v6(w.ip), w.port);
  return IpAddr(asio::ip::address_v4({w.ip[0], w.ip[1], w.ip[2], w.ip[3]}), w.port);
}

}  // namespace mesh::direct
