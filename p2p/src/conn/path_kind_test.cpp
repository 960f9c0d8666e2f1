/*
 * Table-driven checks of path_kind_name on each address kind and on the edges of the loopback
 * rule, and of current_path_name on snapshots where the selected id is missing, listed or absent
 * from the list.
 */
#include "conn/path_kind.h"

#include <string>

#include <gtest/gtest.h>
#include <mesh/keys.h>

namespace p2p {
namespace {

// The default port is arbitrary; the case with port 0 shows the port never changes the name.
mesh::IpAddr ip(const char* address, unsigned short port = 4000) {
  return mesh::IpAddr(asio::ip::make_address(address), port);
}

mesh::RelayAddr relay() {
  // Any key will do, since the name depends only on the address being a relay.
  return mesh::RelayAddr{"https://relay.example/", mesh::SecretKey::generate().public_key()};
}

TEST(PathKindName, NamesEveryKindOfAddress) {
  const struct {
    const char* what;
    mesh::TransportAddr remote;
    std::string_view want;
  } kCases[] = {
      {"127.0.0.1", ip("127.0.0.1"), "loopback"},
      {"127.255.0.1", ip("127.255.0.1"), "loopback"},
      {"127.255.255.254 port 0", ip("127.255.255.254", 0), "loopback"},
      {"::1", ip("::1"), "loopback"},
      {"::ffff:127.0.0.1", ip("::ffff:127.0.0.1"), "direct"},
      {"10.0.0.1", ip("10.0.0.1"), "direct"},
      {"128.0.0.1", ip("128.0.0.1"), "direct"},
      {"::2", ip("::2"), "direct"},
      {"fe80::1", ip("fe80::1"), "direct"},
      {"relay", relay(), "relay"},
      {"custom", mesh::CustomAddr{7, {1, 2, 3}}, "custom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(path_kind_name(c.remote), c.want);
  }
}

TEST(CurrentPathName, NamesTheSelectedPathOnlyWhenItIsListed) {
  // The ids 1 and 2 are what a snapshot's selection is matched against, not list positions.
  const mesh::PathInfo direct{1, ip("10.0.0.1")};
  const mesh::PathInfo via_relay{2, relay()};
  const struct {
    const char* what;
    mesh::PathSnapshot snapshot;
    std::string want;
  } kCases[] = {
      {"nothing selected", {{direct, via_relay}, std::nullopt}, "unknown"},
      {"relay selected", {{direct, via_relay}, 2}, "relay"},
      {"direct selected", {{direct, via_relay}, 1}, "direct"},
      {"selected id not listed", {{direct}, 2}, "unknown"},
      {"empty list", {{}, 1}, "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(current_path_name(c.snapshot), c.want);
  }
}

}  // namespace
}  // namespace p2p
