// Measures between hosts made of network namespaces, with the relay server on a host of its own:
// (a) two endpoints each behind its own NAT router (nftables masquerade): the time from a
// relayed connection being established to its direct path being selected, median over 50
// connections of fresh endpoint pairs, next to the relayed handshake itself (the anchor); (b)
// two endpoints on one segment: the time from the direct path being blackholed (nftables drop
// on one host's way in) to the dialer's connection selecting the relay, median of 5. Needs root.
// Prints one line per target ending in "met" or "MISSED".
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bridged_hosts.h"
#include "mesh/endpoint.h"
#include "mesh_bulk.h"
#include "mesh_connect.h"
#include "nat_hosts.h"
#include "ns_relay.h"
#include "path_waits.h"
#include "test_pki.h"

namespace {

using bench::Clock;
using bench::ms;
using lorquin::netns::BridgedHosts;
using lorquin::netns::HostThread;
using lorquin::netns::NatHosts;
using lorquin::netns::sh;
using mesh::testing::at_home;
using mesh::testing::NsRelay;

constexpr int kConnections = 50;
constexpr int kFallbacks = 5;
constexpr double kTargetUpgradeMs = 500;
constexpr double kTargetFallbackMs = 3000;
constexpr auto kWait = std::chrono::seconds(30);


mesh::Endpoint bind(HostThread& h, const std::string& ip, const std::string& relay) {
  mesh::EndpointSettings s{mesh::SecretKey::generate(),
                           {bench::kMeshAlpn},
                           nullptr,
                           {{asio::ip::udp::endpoint(asio::ip::make_address(ip), 0), true}},
                           {relay},
                           std::nullopt,
                           mesh::TransportSettings{}};
  auto ep = h.run(mesh::Endpoint::bind(h.io().get_executor(), std::move(s)), kWait);
  if (!ep) {
    std::fprintf(stderr, "bench_upgrade: bind: %s\n", ep.error().message().c_str());
    std::exit(1);
  }
  return std::move(ep).value();
}

struct Pair {
  mesh::Endpoint a, b;
  mesh::Connection ca, cb;
  double handshake_ms;
};

// Fresh endpoints on `ha` and `hb`, ready at the relay (with their public addresses when
// given), `a` connected to `b` through the relay.
Pair connect(HostThread& ha, const std::string& ip_a, std::optional<std::string> pub_a,
             HostThread& hb, const std::string& ip_b, std::optional<std::string> pub_b,
             const std::string& relay) {
  auto a = bind(ha, ip_a, relay);
  auto b = bind(hb, ip_b, relay);
  if (!ha.run(at_home(a, relay, std::move(pub_a)), kWait) ||
      !hb.run(at_home(b, relay, std::move(pub_b)), kWait)) {
    std::fprintf(stderr, "bench_upgrade: an endpoint never became ready\n");
    std::exit(1);
  }
  auto served = asio::co_spawn(hb.io(), bench::serve_one(b), asio::use_future);
  const auto t0 = Clock::now();
  auto ca = ha.run(bench::dial(a, mesh::PeerAddr{b.public_key(), relay, {}}), kWait);
  const double handshake = ms(Clock::now() - t0);
  if (served.wait_for(kWait) != std::future_status::ready) std::exit(1);
  auto cb = served.get();
  if (!ca || !cb) {
    std::fprintf(stderr, "bench_upgrade: relayed connection failed\n");
    std::exit(1);
  }
  return {std::move(a), std::move(b), std::move(*ca), std::move(*cb), handshake};
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench_upgrade: %s\n", what);
  std::exit(1);
}

bool ip_is(const mesh::TransportAddr& t, const std::string& ip) {
  const auto* i = std::get_if<mesh::IpAddr>(&t);
  return i != nullptr && i->address().to_string() == ip;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    std::printf("bench_upgrade: needs root to make network namespaces; not run\n");
    return 0;
  }
  mesh::testing::TestPki pki({NatHosts::kRelay, BridgedHosts::ip(3)});
  setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);

  // (a) Behind two NATs: relayed connection established -> direct path selected.
  std::vector<double> upgrade, handshake;
  {
    NatHosts nat("masquerade");
    must(nat.ok(), "could not build the NAT namespaces");
    HostThread hr(nat.ns("r")), ha(nat.ns("a")), hb(nat.ns("b"));
    must(hr.ok() && ha.ok() && hb.ok(), "could not enter the namespaces");
    NsRelay relay(hr, pki, NatHosts::kRelay);
    must(relay.ok(), "relay did not start");
    for (int i = 0; i < kConnections; ++i) {
      auto p = connect(ha, NatHosts::kInsideA, NatHosts::kOutsideA, hb, NatHosts::kInsideB,
                       NatHosts::kOutsideB, relay.url());
      const auto t0 = Clock::now();
      must(ha.run(mesh::testing::wait_path(
                      p.ca, [](const mesh::TransportAddr& t) { return ip_is(t, NatHosts::kOutsideB); }),
                  kWait),
           "the connection never went direct");
      upgrade.push_back(ms(Clock::now() - t0));
      handshake.push_back(p.handshake_ms);
      ha.run(p.a.close(), kWait);
      hb.run(p.b.close(), kWait);
    }
  }

  // (b) One segment: direct path blackholed -> relay selected.
  std::vector<double> fallback;
  {
    BridgedHosts seg(3);
    must(seg.ok(), "could not build the segment namespaces");
    HostThread ha(seg.host(1)), hb(seg.host(2)), hr(seg.host(3));
    must(hr.ok() && ha.ok() && hb.ok(), "could not enter the namespaces");
    NsRelay relay(hr, pki, BridgedHosts::ip(3));
    must(relay.ok(), "relay did not start");
    auto p = connect(ha, BridgedHosts::ip(1), std::nullopt, hb, BridgedHosts::ip(2), std::nullopt,
                     relay.url());
    const std::string nft = "ip netns exec " + seg.host(2) + " nft ";
    auto to_b = [](const mesh::TransportAddr& t) { return ip_is(t, BridgedHosts::ip(2)); };
    for (int i = 0; i < kFallbacks; ++i) {
      must(ha.run(mesh::testing::wait_path(p.ca, to_b), kWait), "never direct");
      must(sh(nft + "add table netdev lqbh") &&
               sh(nft + "'add chain netdev lqbh ing { type filter hook ingress device \"" +
                  seg.veth(2) + "\" priority 0 ; }'") &&
               sh(nft + "add rule netdev lqbh ing ip saddr " + BridgedHosts::ip(1) +
                  " meta l4proto udp drop"),
           "could not blackhole the direct path");
      const auto t0 = Clock::now();
      must(ha.run(mesh::testing::wait_path(p.ca, mesh::testing::is_relay), kWait),
           "never fell back to the relay");
      fallback.push_back(ms(Clock::now() - t0));
      must(sh(nft + "delete table netdev lqbh"), "could not lift the blackhole");
    }
    ha.run(p.a.close(), kWait);
    hb.run(p.b.close(), kWait);
  }

  const double up = bench::percentile(upgrade, 0.5), hs = bench::percentile(handshake, 0.5),
               fb = bench::percentile(fallback, 0.5);
  std::printf("relayed handshake behind two NATs: median %.1f ms over %d (anchor)\n", hs,
              kConnections);
  std::printf("relay to direct behind two NATs: median %.1f ms over %d connections, %.1fx the "
              "relayed handshake (target <= %.0f ms) %s\n",
              up, kConnections, up / hs, kTargetUpgradeMs, up <= kTargetUpgradeMs ? "met" : "MISSED");
  std::printf("fall back to the relay after the direct path is blackholed: median %.0f ms of %d "
              "(target <= %.0f ms) %s\n",
              fb, kFallbacks, kTargetFallbackMs, fb <= kTargetFallbackMs ? "met" : "MISSED");
  return 0;
}
