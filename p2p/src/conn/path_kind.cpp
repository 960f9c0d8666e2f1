// Path kinds.
#include "conn/path_kind.h"

#include <variant>

namespace p2p {

bool is_loopback_ip(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  // address_v6::is_loopback compares the 16 bytes only; the scope id plays no part.
  return address.to_v6().is_loopback();
}

std::string_view path_kind_name(const mesh::TransportAddr& remote) {
  // A relay address is named before any IP test.
  if (std::holds_alternative<mesh::RelayAddr>(remote)) return "relay";
  if (const auto* ip = std::get_if<mesh::IpAddr>(&remote)) {
    return is_loopback_ip(ip->address()) ? "loopback" : "direct";
  }
  return "custom";
}

std::string current_path_name(const mesh::PathSnapshot& snapshot) {
  if (!snapshot.selected) return "unknown";
  for (const mesh::PathInfo& path : snapshot.paths) {
    // The first path whose id matches the selection names the kind; list order plays no other
    // part.
    if (path.id == *snapshot.selected) return std::string(path_kind_name(path.remote));
  }
  // A selection whose id is not in the list.
  return "unknown";
}

std::string current_path_name(const mesh::Connection& connection) {
  return current_path_name(connection.paths());
}

}  // namespace p2p
