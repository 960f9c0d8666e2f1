// Header-only: two hosts, each behind its own NAT router, and one host outside, all network
// namespaces named after the process and removed when the value goes. Host a (10.78.1.2) sits
// behind router na, host b (10.78.2.2) behind router nb; the routers' outside veths (10.78.0.2,
// 10.78.0.3) join a bridge in namespace r, which holds 10.78.0.1 (where a relay goes). Each
// router masquerades what leaves on its outside veth with the given nftables statement
// ("masquerade", "masquerade random,fully-random") and drops every packet addressed to itself
// that is not an answer, like a home router. Needs root and nft.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "bridged_hosts.h"

namespace lorquin::netns {

class NatHosts {
 public:
  static constexpr const char* kRelay = "10.78.0.1";
  static constexpr const char* kInsideA = "10.78.1.2";
  static constexpr const char* kInsideB = "10.78.2.2";
  static constexpr const char* kOutsideA = "10.78.0.2";
  static constexpr const char* kOutsideB = "10.78.0.3";

  explicit NatHosts(const std::string& masquerade) : tag_("lqn" + std::to_string(::getpid())) {
    ok_ = add("r") && add("na") && add("nb") && add("a") && add("b") &&
          sh("ip -n " + ns("r") + " link add br0 type bridge") &&
          sh("ip -n " + ns("r") + " addr add " + kRelay + "/24 dev br0") &&
          sh("ip -n " + ns("r") + " link set br0 up");
    for (const std::string h : {"a", "b"}) {
      const std::string router = "n" + h, k = h == "a" ? "1" : "2";
      const std::string outside = h == "a" ? kOutsideA : kOutsideB;
      ok_ = ok_ && link(router, "out", outside + "/24", "r", "p" + h, "") &&
            sh("ip -n " + ns("r") + " link set p" + h + " master br0") &&
            link(router, "in", "10.78." + k + ".1/24", h, "eth0", "10.78." + k + ".2/24") &&
            sh("ip -n " + ns(h) + " route add default via 10.78." + k + ".1") &&
            exec(router, "sysctl -qw net.ipv4.ip_forward=1") &&
            exec(router, "nft add table ip lqnat") &&
            exec(router, "nft 'add chain ip lqnat post { type nat hook postrouting priority 100 ; }'") &&
            exec(router, "nft add rule ip lqnat post oifname out " + masquerade) &&
            exec(router, "nft 'add chain ip lqnat input { type filter hook input priority 0 ; "
                         "policy drop ; }'");
    }
  }
  ~NatHosts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      (void)sh("ip netns del " + *it + " 2>/dev/null");
    }
  }
  NatHosts(const NatHosts&) = delete;
  NatHosts& operator=(const NatHosts&) = delete;

  bool ok() const { return ok_; }
  // The namespace of "r", "na", "nb", "a" or "b".
  std::string ns(const std::string& name) const { return tag_ + name; }

 private:
  bool add(const std::string& name) {
    if (!sh("ip netns add " + ns(name))) return false;
    made_.push_back(ns(name));
    return sh("ip -n " + ns(name) + " link set lo up");
  }
  // A veth pair: `ifa` in `a` with `cidr_a`, `ifb` in `b` with `cidr_b` (empty: no address).
  bool link(const std::string& a, const std::string& ifa, const std::string& cidr_a,
            const std::string& b, const std::string& ifb, const std::string& cidr_b) {
    return sh("ip -n " + ns(a) + " link add " + ifa + " type veth peer name " + ifb + " netns " +
              ns(b)) &&
           (cidr_a.empty() || sh("ip -n " + ns(a) + " addr add " + cidr_a + " dev " + ifa)) &&
           (cidr_b.empty() || sh("ip -n " + ns(b) + " addr add " + cidr_b + " dev " + ifb)) &&
           sh("ip -n " + ns(a) + " link set " + ifa + " up") &&
           sh("ip -n " + ns(b) + " link set " + ifb + " up");
  }
  bool exec(const std::string& name, const std::string& command) {
    return sh("ip netns exec " + ns(name) + " " + command);
  }

  std::string tag_;
  std::vector<std::string> made_;
  bool ok_ = false;
};

}  // namespace lorquin::netns
