// The kinds of network path a connection can use ("relay", "direct", "loopback", "custom") and
// the loopback rule that the accept loop, the dial command and the path names share. Pure
// functions of library values; any thread.
#pragma once

#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <mesh/address.h>
#include <mesh/connection.h>
#include <mesh/path.h>

namespace p2p {

// True for an IPv4 address whose first octet is 127 and for exactly the IPv6 address ::1. An
// IPv4-mapped IPv6 address such as ::ffff:127.0.0.1 is not loopback.
[[nodiscard]] bool is_loopback_ip(const asio::ip::address& address);

// "relay" for a relay address, "loopback" or "direct" for an IP socket address (by
// is_loopback_ip; the port plays no part), "custom" for any other transport address.
[[nodiscard]] std::string_view path_kind_name(const mesh::TransportAddr& remote);

// The kind of the selected path of `snapshot`; "unknown" when none is selected or the selected
// id is not in the list.
[[nodiscard]] std::string current_path_name(const mesh::PathSnapshot& snapshot);

// current_path_name of one consistent snapshot of the connection's paths.
[[nodiscard]] std::string current_path_name(const mesh::Connection& connection);

}  // namespace p2p
