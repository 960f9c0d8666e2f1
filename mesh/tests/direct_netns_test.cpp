// Relayed connections that move to direct paths between hosts made of network namespaces: two
// hosts and a relay on one segment; two hosts each behind its own NAT router (nftables
// masquerade) with the relay outside; NAT routers that map every destination to a new port; and
// a direct path blackholed in the middle of a transfer. Every endpoint and the relay run on a
// thread inside their host's namespace. Needs root; skipped otherwise. Every wait is on a path or
// address event, with a deadline only against a hang.
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "bridged_hosts.h"
#include "nat_hosts.h"
#include "ns_relay.h"
#include "relay_fixture.h"
#include "stream_helpers.h"

namespace mesh::testing {
namespace {

using lorquin::netns::BridgedHosts;
using lorquin::netns::HostThread;
using lorquin::netns::NatHosts;
using lorquin::netns::sh;

constexpr const char* kAlpn = "lorquin/test/1";
constexpr auto kWait = std::chrono::seconds(25);

// Writes all of `data` on `s` without finishing.
asio::awaitable<void> write_chunk(SendStream* s, std::vector<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s->write(std::span(data).subspan(done));
    if (!n) co_return;
    done += *n;
  }
}

// Sends `data` on an echoed stream while reading as many bytes back; what came back.
asio::awaitable<Result<std::vector<std::uint8_t>>> exchange(BiStream* bi,
                                                            std::vector<std::uint8_t> data) {
  const std::size_t want = data.size();
  asio::co_spawn(co_await asio::this_coro::executor, write_chunk(&bi->send, std::move(data)),
                 asio::detached);
  std::vector<std::uint8_t> out;
  while (out.size() < want) {
    auto chunk = co_await bi->recv.read(want - out.size());
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  co_return out;
}

// Finishes the stream and reads the echo to its end; what was left.
asio::awaitable<Result<std::vector<std::uint8_t>>> finish(BiStream* bi) {
  bi->send.finish();
  co_return co_await read_all(std::move(bi->recv));
}

class DirectNetns : public RelayTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces; skipped";
    RelayTest::SetUp();
    // The relay listens on namespace addresses: trust a CA whose certificate holds them.
    setenv("SSL_CERT_FILE", ns_pki_.ca_file().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [host, ep] : endpoints_) host->run(ep.close(), kWait);
    endpoints_.clear();
    relay_.reset();
    hosts_.clear();
    segment_.reset();
    nat_.reset();
    if (::geteuid() == 0) RelayTest::TearDown();
  }

  HostThread& host(const std::string& ns) {
    hosts_.push_back(std::make_unique<HostThread>(ns));
    EXPECT_TRUE(hosts_.back()->ok()) << "could not enter " << ns;
    if (!hosts_.back()->ok()) std::abort();
    return *hosts_.back();
  }
  void start_relay(HostThread& h, const std::string& ip) {
    relay_.emplace(h, ns_pki_, ip);
    EXPECT_TRUE(relay_->ok()) << "relay did not start in its namespace";
    if (!relay_->ok()) std::abort();
  }

  // An endpoint on `h` with one UDP socket on `ip` and the relay.
  Endpoint bind_on(HostThread& h, const std::string& ip) {
    EndpointSettings s{SecretKey::generate(),
                       {kAlpn},
                       nullptr,
                       {{udp::endpoint(asio::ip::make_address(ip), 0), true}},
                       {relay_->url()},
                       std::nullopt,
                       TransportSettings{}};
    auto ep = h.run(Endpoint::bind(h.io().get_executor(), std::move(s)), kWait);
    EXPECT_TRUE(ep.ok()) << ep.error().message();
    if (!ep) std::abort();
    endpoints_.emplace_back(&h, *ep);
    return std::move(ep).value();
  }

  // Waits until `ep` is at home on the relay and, when `public_ip` is given, knows a public
  // address on it (what the relay's STUN responder saw).
  void wait_ready(HostThread& h, const Endpoint& ep, std::optional<std::string> public_ip) {
    const bool got = h.run(at_home(ep, relay_->url(), std::move(public_ip)), kWait);
    EXPECT_TRUE(got);
    if (!got) std::abort();
  }

  // Two endpoints at home on the relay, `a` connected to `b` through it.
  struct Pair {
    HostThread& ha;
    HostThread& hb;
    Endpoint a;
    Endpoint b;
    Connection ca;
    Connection cb;
  };
  // Binds an endpoint on each host (host a at `ip_a`, whose public address is `pub_a` when it
  // is behind a NAT), waits until both are ready and connects them; both ends start on the relay.
  Pair connect(HostThread& ha, const std::string& ip_a, std::optional<std::string> pub_a,
               HostThread& hb, const std::string& ip_b, std::optional<std::string> pub_b) {
    auto a = bind_on(ha, ip_a);
    auto b = bind_on(hb, ip_b);
    wait_ready(ha, a, std::move(pub_a));
    wait_ready(hb, b, std::move(pub_b));
    auto served = asio::co_spawn(hb.io(), serve_one(b), asio::use_future);
    auto ca = ha.run(dial(a, via(b, relay_->url()), kAlpn), kWait);
    EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
    auto cb = served.get();
    EXPECT_TRUE(ca.ok()) << ca.error().message();
    EXPECT_TRUE(cb.ok()) << cb.error().message();
    if (!ca || !cb) std::abort();
    return {ha, hb, std::move(a), std::move(b), std::move(*ca), std::move(*cb)};
  }

  // Hosts 1 and 2 of one segment with the relay on host 3.
  Pair on_segment() {
    segment_.emplace(3);
    EXPECT_TRUE(segment_->ok()) << "could not build the namespaces (ip netns, veth, bridge)";
    if (!segment_->ok()) std::abort();
    auto& ha = host(segment_->host(1));
    auto& hb = host(segment_->host(2));
    start_relay(host(segment_->host(3)), BridgedHosts::ip(3));
    return connect(ha, BridgedHosts::ip(1), std::nullopt, hb, BridgedHosts::ip(2), std::nullopt);
  }

  // Hosts a and b behind their NAT routers (see NatHosts), the relay outside; each end waits
  // until it knows the address its router maps it to.
  Pair behind_nats(const std::string& masquerade) {
    nat_.emplace(masquerade);
    EXPECT_TRUE(nat_->ok()) << "could not build the NAT namespaces (ip netns, veth, bridge, nft)";
    if (!nat_->ok()) std::abort();
    auto& ha = host(nat_->ns("a"));
    auto& hb = host(nat_->ns("b"));
    start_relay(host(nat_->ns("r")), NatHosts::kRelay);
    return connect(ha, NatHosts::kInsideA, NatHosts::kOutsideA, hb, NatHosts::kInsideB,
                   NatHosts::kOutsideB);
  }

  static bool on_host(const TransportAddr& a, const std::string& ip) {
    const auto* i = std::get_if<IpAddr>(&a);
    return i != nullptr && i->address().to_string() == ip;
  }

  // Waits until the selected path of `c` satisfies `want`.
  void wait_selected(HostThread& h, const Connection& c,
                     std::function<bool(const TransportAddr&)> want) {
    ASSERT_TRUE(h.run(wait_path(c, std::move(want)), kWait));
  }

  // Echoes on `cb` (on `hb`) and sends `bytes` from `ca` (on `ha`); the echo must come back intact.
  void transfer(HostThread& ha, const Connection& ca, HostThread& hb, const Connection& cb,
                std::size_t bytes) {
    asio::co_spawn(hb.io(), echo_all(cb, 1), asio::detached);
    auto data = pattern(bytes, 3);
    auto back = ha.run(round_trip(ca, data), kWait);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
  }

  static std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
    std::vector<std::uint8_t> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 7 + salt) ^ (i >> 9));
    return d;
  }

  TestPki ns_pki_{{BridgedHosts::ip(3), NatHosts::kRelay}};
  std::optional<BridgedHosts> segment_;
  std::optional<NatHosts> nat_;
  std::vector<std::unique_ptr<HostThread>> hosts_;
  std::optional<NsRelay> relay_;
  std::vector<std::pair<HostThread*, Endpoint>> endpoints_;
};

TEST_F(DirectNetns, OnOneSegmentTheConnectionMovesFromTheRelayToDirect) {
  auto [ha, hb, a, b, ca, cb] = on_segment();
  EXPECT_TRUE(is_relay(selected(ca)) || on_host(selected(ca), BridgedHosts::ip(2)));
  wait_selected(ha, ca, [](const TransportAddr& t) { return on_host(t, BridgedHosts::ip(2)); });
  wait_selected(hb, cb, [](const TransportAddr& t) { return on_host(t, BridgedHosts::ip(1)); });
  EXPECT_EQ(std::get<IpAddr>(selected(ca)), b.local_addrs().front());
  transfer(ha, ca, hb, cb, 1 << 20);
}

TEST_F(DirectNetns, BehindTwoNatsHolePunchingMakesThePathDirect) {
  auto [ha, hb, a, b, ca, cb] = behind_nats("masquerade");
  // Each side's direct path goes to the other's router, which forwards to the host behind it.
  wait_selected(ha, ca, [](const TransportAddr& t) { return on_host(t, NatHosts::kOutsideB); });
  wait_selected(hb, cb, [](const TransportAddr& t) { return on_host(t, NatHosts::kOutsideA); });
  transfer(ha, ca, hb, cb, 1 << 20);
}

TEST_F(DirectNetns, BehindNatsThatMapEveryDestinationApartTheConnectionStaysOnTheRelay) {
  auto [ha, hb, a, b, ca, cb] = behind_nats("masquerade random,fully-random");
  // Every selection either end reports while candidates are exchanged and probed, and the data
  // goes through.
  auto direct_seen = [](Connection c) -> asio::awaitable<bool> {
    auto watch = c.watch_paths();
    bool seen = is_ip(selected(c));
    for (;;) {
      auto e = co_await watch.next();
      if (!e) co_return seen;
      if (e->kind == PathEvent::Kind::kSelected && is_ip(e->path.remote)) seen = true;
    }
  };
  auto seen_a = asio::co_spawn(ha.io(), direct_seen(ca), asio::use_future);
  auto seen_b = asio::co_spawn(hb.io(), direct_seen(cb), asio::use_future);
  transfer(ha, ca, hb, cb, 4 << 20);
  EXPECT_TRUE(is_relay(selected(ca)));
  EXPECT_TRUE(is_relay(selected(cb)));
  // Closing ends the watches.
  ha.run(a.close(), kWait);
  hb.run(b.close(), kWait);
  ASSERT_EQ(seen_a.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(seen_b.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(seen_a.get());
  EXPECT_FALSE(seen_b.get());
}

TEST_F(DirectNetns, ABlackholedDirectPathFallsBackToTheRelayAndReturns) {
  auto [ha, hb, a, b, ca, cb] = on_segment();
  auto to_b = [](const TransportAddr& t) { return on_host(t, BridgedHosts::ip(2)); };
  auto to_a = [](const TransportAddr& t) { return on_host(t, BridgedHosts::ip(1)); };
  wait_selected(ha, ca, to_b);
  wait_selected(hb, cb, to_a);

  asio::co_spawn(hb.io(), echo_all(cb, 1), asio::detached);
  auto bi = ha.run(ca.open_bi(), kWait);
  ASSERT_TRUE(bi.ok()) << bi.error().message();
  auto check_exchange = [&](unsigned salt) {
    auto data = pattern(1 << 20, salt);
    auto back = ha.run(exchange(&*bi, data), kWait);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
  };
  check_exchange(1);

  // Every UDP datagram from a to b is dropped on b's way in, while a chunk is under way: both
  // ends fall back to the relay and the chunk arrives whole.
  const std::string ns_b = segment_->host(2);
  const std::string nft = "ip netns exec " + ns_b + " nft ";
  ASSERT_TRUE(sh(nft + "add table netdev lqbh") &&
               sh(nft + "'add chain netdev lqbh ing { type filter hook ingress device \"" +
                  segment_->veth(2) + "\" priority 0 ; }'") &&
               sh(nft + "add rule netdev lqbh ing ip saddr " + BridgedHosts::ip(1) +
                  " meta l4proto udp drop"));
  auto data = pattern(1 << 20, 2);
  auto chunk = asio::co_spawn(ha.io(), exchange(&*bi, data), asio::use_future);
  wait_selected(ha, ca, is_relay);
  wait_selected(hb, cb, is_relay);
  ASSERT_EQ(chunk.wait_for(kWait), std::future_status::ready);
  auto back = chunk.get();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);

  // Lifted: both move back to the direct path, and the stream goes on there.
  ASSERT_TRUE(sh(nft + "delete table netdev lqbh"));
  wait_selected(ha, ca, to_b);
  wait_selected(hb, cb, to_a);
  check_exchange(3);
  auto rest = ha.run(finish(&*bi), kWait);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_TRUE(rest->empty());
}

}  // namespace
}  // namespace mesh::testing
