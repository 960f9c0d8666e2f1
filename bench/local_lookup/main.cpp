// Measures, between two hosts made of network namespaces on one bridge: the time from both
// endpoints being ready (bound, lookup on) to a completed dial by id alone, median of 20 fresh
// pairs, next to the same dial given the peer's address (the anchor); then the mDNS packets per
// second one idle endpoint sends in steady state, counted by a listener on a third host. Needs
// root (namespaces). Prints one line per target ending in "met" or "MISSED".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bridged_hosts.h"
#include "mesh_connect.h"
#include "mesh/endpoint.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using bench::Clock;
using bench::ms;
using bench::percentile;
using lorquin::netns::BridgedHosts;
using lorquin::netns::HostThread;

constexpr int kRuns = 20;
constexpr double kTargetMedianMs = 1000.0;
constexpr auto kCadence = 700ms;
constexpr auto kCountWindow = 14s;  // 20 query intervals
constexpr auto kSettle = 4s;        // announcements are over by then
constexpr const char* kAlpn = "lorquin/bench/1";

mesh::EndpointSettings settings() {
  return {mesh::SecretKey::generate(),
          {kAlpn},
          nullptr,
          {{udp::endpoint(asio::ip::address_v4::any(), 0), true},
           {udp::endpoint(asio::ip::address_v6::any(), 0), false}},
          {},
          mesh::LocalNetworkLookup{"lorquin-own1", kCadence},
          {}};
}

mesh::Endpoint bind(HostThread& host) {
  auto ep = host.run(mesh::Endpoint::bind(host.io().get_executor(), settings()));
  if (!ep) throw std::runtime_error("bind failed");
  return std::move(ep).value();
}

asio::awaitable<bool> dial(mesh::Endpoint from, mesh::PeerAddr peer) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 15s);
  auto attempt = [](mesh::Endpoint from, mesh::PeerAddr peer) -> asio::awaitable<bool> {
    auto hs = co_await from.connect(std::move(peer), kAlpn, {});
    if (!hs) co_return false;
    auto conn = co_await hs->wait();
    if (!conn) co_return false;
    conn->close(0, "done");
    co_return true;
  };
  auto raced = co_await (attempt(from, std::move(peer)) || timer.async_wait(asio::use_awaitable));
  co_return raced.index() == 0 && std::get<0>(raced);
}

// One fresh pair per run: the ms from both ready to a dial that completed, by id alone or (the
// anchor) with the address.
std::vector<double> dial_times(HostThread& h1, HostThread& h2, bool by_id) {
  std::vector<double> out;
  for (int i = 0; i < kRuns; ++i) {
    auto a = bind(h1);
    auto b = bind(h2);
    const auto t0 = Clock::now();
    asio::co_spawn(h2.io(), bench::serve(b), asio::detached);  // ends when b closes
    mesh::PeerAddr peer{b.public_key(), std::nullopt, {}};
    if (!by_id) {
      for (const auto& s : b.local_addrs()) {
        if (s.address().is_v4()) peer.direct.emplace_back(asio::ip::make_address(BridgedHosts::ip(2)), s.port());
      }
    }
    const bool ok = h1.run(dial(a, peer));
    const double t = ms(Clock::now() - t0);
    h1.run(a.close());
    h2.run(b.close());
    if (!ok) throw std::runtime_error("a dial failed");
    out.push_back(t);
  }
  return out;
}

// The standard output of a shell command, or empty.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// Counts the mDNS datagrams from each source heard on the host for `window`.
asio::awaitable<std::map<std::string, int>> listen(std::string interface_ip, unsigned v6_index,
                                                   Clock::duration window) {
  auto ex = co_await asio::this_coro::executor;
  std::map<std::string, int> counts;
  const int on = 1;
  udp::socket s4(ex, udp::v4()), s6(ex, udp::v6());
  for (auto* s : {&s4, &s6}) {
    s->set_option(asio::socket_base::reuse_address(true));
    (void)::setsockopt(s->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  s6.set_option(asio::ip::v6_only(true));
  s4.bind({asio::ip::address_v4::any(), 5353});
  s6.bind({asio::ip::address_v6::any(), 5353});
  s4.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"),
                                                asio::ip::make_address_v4(interface_ip)));
  s6.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v6("ff02::fb"), v6_index));
  const auto end = Clock::now() + window;
  auto count = [&](udp::socket& s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 9001> buf;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto source = from.address();
      if (source.is_v6()) {  // without the scope, as the interface listing writes it
        auto v6 = source.to_v6();
        v6.scope_id(0);
        source = v6;
      }
      if (Clock::now() < end) counts[source.to_string()]++;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, window);
  co_await (count(s4) || count(s6) || timer.async_wait(asio::use_awaitable));
  co_return counts;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("bench_local_lookup: needs root to make network namespaces; not run\n");
    return 0;
  }
  BridgedHosts net(3);
  if (!net.ok()) {
    std::fprintf(stderr, "bench_local_lookup: could not build the namespaces\n");
    return 1;
  }
  HostThread h1(net.host(1)), h2(net.host(2)), h3(net.host(3));
  try {
    const auto anchor = dial_times(h1, h2, false);
    const auto by_id = dial_times(h1, h2, true);
    const double anchor_ms = percentile(anchor, 0.5), by_id_ms = percentile(by_id, 0.5);
    std::printf("dial given the address, ready to connected: median %.1f ms (anchor)\n", anchor_ms);
    std::printf("dial by id alone, ready to connected: median %.1f ms, p90 %.1f ms, %.1fx the anchor (target <= %.0f ms) %s\n",
                by_id_ms, percentile(by_id, 0.9), by_id_ms / anchor_ms, kTargetMedianMs,
                by_id_ms <= kTargetMedianMs ? "met" : "MISSED");

    // One idle endpoint on h1 beside one on h2 (which it knows, so known answers apply).
    auto a = bind(h1);
    auto b = bind(h2);
    const std::string index_text = output_of("ip netns exec " + net.host(3) +
                                             " cat /sys/class/net/" + net.veth(3) + "/ifindex");
    if (index_text.empty()) throw std::runtime_error("no interface index for the listener");
    const auto index = static_cast<unsigned>(std::stoul(index_text));
    // h1's link-local address, the source of its IPv6 packets.
    std::string h1_v6 = output_of("ip -n " + net.host(1) + " -6 -o addr show dev " + net.veth(1) +
                                  " scope link");
    if (auto at = h1_v6.find("fe80"); at != std::string::npos) {
      h1_v6 = h1_v6.substr(at, h1_v6.find('/', at) - at);
    }
    h3.run(listen(BridgedHosts::ip(3), index, kSettle));  // let the announcements pass
    const auto counts = h3.run(listen(BridgedHosts::ip(3), index, kCountWindow), 60s);
    h1.run(a.close());
    h2.run(b.close());
    const double seconds = std::chrono::duration<double>(kCountWindow).count();
    const double v4_rate = counts.count(BridgedHosts::ip(1)) ? counts.at(BridgedHosts::ip(1)) / seconds : 0;
    const double v6_rate = counts.count(h1_v6) ? counts.at(h1_v6) / seconds : 0;
    const double cadence_rate = 1.0 / std::chrono::duration<double>(kCadence).count();
    std::printf("idle endpoint, packets per second over IPv4: %.2f (cadence allows %.2f) %s\n",
                v4_rate, cadence_rate, v4_rate <= cadence_rate * 1.05 ? "met" : "MISSED");
    std::printf("idle endpoint, packets per second over IPv6: %.2f (cadence allows %.2f) %s\n",
                v6_rate, cadence_rate, v6_rate <= cadence_rate * 1.05 ? "met" : "MISSED");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_lookup: %s\n", e.what());
    return 1;
  }
  return 0;
}
