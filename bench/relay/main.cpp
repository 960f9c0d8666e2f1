// Measures, over 127.0.0.1, with lorquin-relay running as its own process: (a) one stream of
// 1 GiB between two relay-only endpoints through the relay and the same transfer between two
// endpoints over their direct path, three times each, medians (every byte checked); (b) 8 pairs
// of relay-only endpoints moving 128 MiB each at once: aggregate MB/s and the relay's CPU
// seconds per GiB forwarded, next to the least any TLS relay spends per GiB on this machine;
// (c) the resident memory of a fresh relay with no clients and with 1,000 idle authenticated
// clients. An optional argument names the measurements to make ("b", "ac"); all without one.
// Prints the figures and, last, one line per target ending in met or MISSED.
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "child.h"
#include "cpu_floor.h"
#include "loopback_endpoint.h"
#include "mesh_bulk.h"
#include "stream_pattern.h"
#include "mesh/endpoint.h"
#include "process.h"
#include "test_pki.h"

namespace {

using bench::Clock;
using bench::dial;
using bench::kChunk;
using bench::kGiB;
using bench::seconds;
using bench::serve_one;
using bench::Side;
constexpr std::uint64_t kPairBytes = 128 << 20;
constexpr int kPairs = 8;
constexpr int kIdleClients = 1000;
constexpr int kRuns = 3;
constexpr double kTargetShareOfDirect = 0.40;
constexpr double kTargetCpuPerGiB = 1.5;
constexpr double kTargetIdleRssMiB = 64;

using bench::expected;

// lorquin-relay as a child process on a free port of 127.0.0.1.
class RelayProcess {
 public:
  explicit RelayProcess(const mesh::testing::TestPki& pki) {
    port_ = free_port();
    pid_ = bench::spawn({host::built_program("lorquin-relay"), "--cert", pki.cert_file(), "--key", pki.key_file(),
                         "--listen", "127.0.0.1:" + std::to_string(port_), "--rate-bytes", "0",
                         "--max-clients", "5000"},
                        "");
    if (pid_ < 0) throw std::runtime_error("cannot start lorquin-relay");
    // Wait until it listens.
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("lorquin-relay does not listen");
  }
  ~RelayProcess() {
    kill(pid_, SIGTERM);
    bench::wait_exit_within(pid_, std::chrono::seconds(5));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The relay's CPU seconds so far: user and system.
  std::pair<double, double> cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks[2] = {0, 0};
    for (int i = 3; fields >> f && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks[i - 14] = std::stod(f);
    }
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {ticks[0] / hz, ticks[1] / hz};
  }
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  static std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

mesh::EndpointSettings settings(std::vector<std::string> relays, bool with_socket) {
  mesh::TransportSettings t;
  t.stream_receive_window = 8 << 20;
  t.connection_receive_window = 16 << 20;
  auto s = bench::loopback_settings(t);
  s.relay_urls = std::move(relays);
  if (!with_socket) s.sockets.clear();
  return s;
}

mesh::Endpoint bind(Side& side, mesh::EndpointSettings s) {
  auto r = side.await(mesh::Endpoint::bind(side.io().get_executor(), std::move(s)));
  if (!r) throw std::runtime_error("bind: " + r.error().message());
  return std::move(r).value();
}

// Waits until the endpoint is connected to a relay.
asio::awaitable<bool> relay_ready(mesh::Endpoint ep) {
  auto w = ep.watch_addr();
  auto has_relay = [](const mesh::AddrSet& s) {
    return std::any_of(s.begin(), s.end(),
                       [](const auto& a) { return std::holds_alternative<mesh::RelayAddr>(a); });
  };
  auto v = w.get();
  while (!has_relay(v)) {
    auto n = co_await w.next();
    if (!n) co_return false;
    v = *n;
  }
  co_return true;
}

asio::awaitable<std::uint64_t> receive_checked(mesh::Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return 0;
  std::uint64_t got = 0;
  for (;;) {
    auto chunk = co_await bi->recv.read(kChunk);
    if (!chunk) co_return 0;
    if (chunk->empty()) co_return got;
    if (!std::equal(chunk->begin(), chunk->end(), expected(got, chunk->size()).begin())) {
      co_return 0;
    }
    got += chunk->size();
  }
}

asio::awaitable<bool> send_pattern(mesh::Connection conn, std::uint64_t bytes) {
  auto bi = co_await conn.open_bi();
  if (!bi) {
    std::fprintf(stderr, "open: %s\n", bi.error().message().c_str());
    co_return false;
  }
  std::uint64_t done = 0;
  while (done < bytes) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - done));
    auto n = co_await bi->send.write(expected(done, len));
    if (!n) {
      const auto cause = co_await conn.closed();
      std::fprintf(stderr, "write after %llu: %s (close kind %d code %llu %s)\n",
                   static_cast<unsigned long long>(done), n.error().message().c_str(),
                   static_cast<int>(cause.kind), static_cast<unsigned long long>(cause.code),
                   cause.reason.c_str());
      co_return false;
    }
    done += *n;
  }
  bi->send.finish();
  co_return true;
}

struct Pair {
  mesh::Connection sender, receiver;
};

Pair connect(Side& s_side, const mesh::Endpoint& server, Side& c_side,
             const mesh::Endpoint& client, mesh::PeerAddr peer) {
  auto served = asio::co_spawn(s_side.io(), serve_one(server), asio::use_future);
  auto c = c_side.await(dial(client, std::move(peer)));
  auto s = served.get();
  if (!c || !s) throw std::runtime_error("handshake failed");
  return {*c, *s};
}

// Moves `bytes` over each pair at once; the seconds it took.
double transfer(Side& s_side, Side& c_side, const std::vector<Pair>& pairs, std::uint64_t bytes) {
  std::vector<std::future<std::uint64_t>> received;
  std::vector<std::future<bool>> sent;
  const auto t0 = Clock::now();
  for (const auto& p : pairs) {
    received.push_back(
        asio::co_spawn(p.receiver.executor(), receive_checked(p.receiver), asio::use_future));
    sent.push_back(asio::co_spawn(p.sender.executor(), send_pattern(p.sender, bytes),
                                  asio::use_future));
  }
  for (auto& f : sent) {
    if (!f.get()) throw std::runtime_error("send failed");
  }
  for (auto& f : received) {
    if (f.get() != bytes) throw std::runtime_error("transfer lost or changed bytes");
  }
  (void)s_side;
  (void)c_side;
  return seconds(Clock::now() - t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "abc";
  const bool run_a = only.find('a') != std::string::npos;
  const bool run_b = only.find('b') != std::string::npos;
  const bool run_c = only.find('c') != std::string::npos;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  mesh::testing::TestPki pki;
  setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);

  // (a) One stream through the relay against the direct path. The relayed pair has no UDP
  // socket: endpoints with one would move their connection off the relay to the direct path.
  double relay_mb_s = 0, direct_mb_s = 0;
  if (run_a) {
    RelayProcess relay(pki);
    Side s_side("relay-server"), c_side("relay-client");
    auto server = bind(s_side, settings({}, true));
    auto client = bind(c_side, settings({}, true));
    auto relayed_server = bind(s_side, settings({relay.url()}, false));
    auto relayed_client = bind(c_side, settings({relay.url()}, false));
    if (!s_side.await(relay_ready(relayed_server)) || !c_side.await(relay_ready(relayed_client))) {
      return 1;
    }
    std::vector<double> via_relay, direct;
    for (int run = 0; run < kRuns; ++run) {
      for (bool through_relay : {false, true}) {
        mesh::Endpoint& to = through_relay ? relayed_server : server;
        mesh::Endpoint& from = through_relay ? relayed_client : client;
        mesh::PeerAddr peer{to.public_key(), std::nullopt, {}};
        if (through_relay) {
          peer.relay_url = relay.url();
        } else {
          peer.direct = to.local_addrs();
        }
        auto pair = connect(s_side, to, c_side, from, peer);
        const double s = transfer(s_side, c_side, {pair}, kGiB);
        (through_relay ? via_relay : direct).push_back(static_cast<double>(kGiB) / 1e6 / s);
        pair.sender.close(0, "done");
      }
    }
    s_side.await(server.close());
    c_side.await(client.close());
    s_side.await(relayed_server.close());
    c_side.await(relayed_client.close());
    relay_mb_s = median(via_relay);
    direct_mb_s = median(direct);
    std::printf("(a) 1 GiB, one stream: through the relay %.0f MB/s, direct %.0f MB/s (medians of %d)\n",
                relay_mb_s, direct_mb_s, kRuns);
  }

  // (b) 8 pairs forwarding at once.
  double aggregate_mb_s = 0, cpu_per_gib = 0;
  if (run_b) {
    RelayProcess relay(pki);
    Side s_side("pair-server"), c_side("pair-client");
    std::vector<mesh::Endpoint> servers, clients;
    std::vector<Pair> pairs;
    for (int i = 0; i < kPairs; ++i) {
      servers.push_back(bind(s_side, settings({relay.url()}, false)));
      clients.push_back(bind(c_side, settings({relay.url()}, false)));
      if (!s_side.await(relay_ready(servers.back())) || !c_side.await(relay_ready(clients.back()))) {
        return 1;
      }
      pairs.push_back(connect(s_side, servers.back(), c_side, clients.back(),
                              mesh::PeerAddr{servers.back().public_key(), relay.url(), {}}));
    }
    const auto [user0, system0] = relay.cpu_seconds();
    const double s = transfer(s_side, c_side, pairs, kPairBytes);
    const auto [user1, system1] = relay.cpu_seconds();
    const double user = user1 - user0, system = system1 - system0, cpu = user + system;
    const double total = static_cast<double>(kPairBytes) * kPairs;
    aggregate_mb_s = total / 1e6 / s;
    cpu_per_gib = cpu * static_cast<double>(kGiB) / total;
    std::printf("(b) %d pairs x %llu MiB at once: %.0f MB/s aggregate; relay CPU %.2f s (user %.2f, "
                "system %.2f) for %.2f GiB\n",
                kPairs, static_cast<unsigned long long>(kPairBytes >> 20), aggregate_mb_s, cpu,
                user, system, total / static_cast<double>(kGiB));
    for (auto& p : pairs) p.sender.close(0, "done");
    for (auto& e : servers) s_side.await(e.close());
    for (auto& e : clients) c_side.await(e.close());
    const auto floor = bench::measure_cpu_floor();
    std::printf("(b) least CPU per GiB any TLS relay spends here: AES-256-GCM decrypt %.2f s + "
                "encrypt %.2f s + loopback TCP receive and send %.2f s = %.2f s/GiB\n",
                floor.decrypt_s_per_gib, floor.encrypt_s_per_gib, floor.tcp_s_per_gib, floor.total());
  }

  // (c) Memory with 1,000 idle authenticated clients.
  double idle_rss = 0, empty_rss = 0;
  if (run_c) {
    RelayProcess relay(pki);
    empty_rss = relay.rss_mib();
    Side side("idle-clients");
    std::vector<mesh::Endpoint> eps;
    for (int i = 0; i < kIdleClients; ++i) eps.push_back(bind(side, settings({relay.url()}, false)));
    for (auto& e : eps) {
      if (!side.await(relay_ready(e))) return 1;
    }
    idle_rss = relay.rss_mib();
    std::printf("(c) relay resident memory: %.1f MiB with %d idle authenticated clients, %.1f MiB with none\n",
                idle_rss, kIdleClients, empty_rss);
    for (auto& e : eps) side.await(e.close());
  }

  const double share = relay_mb_s / direct_mb_s;
  if (run_a) {
    std::printf("relay (a) through relay %.0f MB/s = %.0f%% of direct %.0f MB/s (target >= %.0f%%) %s\n",
                relay_mb_s, share * 100, direct_mb_s, kTargetShareOfDirect * 100,
                verdict(share >= kTargetShareOfDirect));
  }
  if (run_b) {
    std::printf("relay (b) %d pairs %.0f MB/s aggregate, relay CPU %.2f s/GiB (target <= %.1f) %s\n",
                kPairs, aggregate_mb_s, cpu_per_gib, kTargetCpuPerGiB,
                verdict(cpu_per_gib <= kTargetCpuPerGiB));
  }
  if (run_c) {
    std::printf("relay (c) relay RSS %.1f MiB with %d idle clients (target <= %.0f MiB) %s\n", idle_rss,
                kIdleClients, kTargetIdleRssMiB, verdict(idle_rss <= kTargetIdleRssMiB));
  }
  return 0;
}
