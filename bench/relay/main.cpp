// Measures, over 127.0.0.1, with lorquin-relay running as its own process: (a) one stream of
// 1 GiB between two relay-only endpoints through the relay and the same transfer between two
// endpoints over their direct path, three times each, medians (every byte checked); (b) 8 pairs
// of relay-only endpoints moving 128 MiB each at once: aggregate MB/s and the relay's CPU
// seconds per GiB forwarded, next to the least any TLS relay spends per GiB on this machine;
// (c) the resident memory of a fresh relay with no clients and with 1,000 idle authenticated
// clients; (d) a pair's median round trip through the relay (default limits) while one more
// client floods it with one-byte datagrams to 2,000 ids, against the same pair's round trip
// before the flood. An optional argument names the measurements to make ("b", "ac"); all
// without one.
// Prints the figures and, last, one line per target ending in met or MISSED.
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <asio/detached.hpp>
#include <asio/strand.hpp>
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
#include "relay/relay_link.h"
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
constexpr double kRoundTripsS = 2;  // of round trips measured, idle and under the flood
constexpr double kWarmUpS = 0.5;     // of round trips before each measure, not counted
constexpr int kFloodIds = 2000;                  // ids the flood goes to, none connected
constexpr int kFloodFramesPerTick = 800;         // one-byte datagrams every kFloodTick:
constexpr auto kFloodTick = std::chrono::milliseconds(10);  // 80,000 a second
constexpr double kTargetFloodSlowdown = 3.0;

using bench::expected;

// lorquin-relay as a child process on a free port of 127.0.0.1.
class RelayProcess {
 public:
  // Without a rate limit unless `limited`.
  explicit RelayProcess(const mesh::testing::TestPki& pki, bool limited = false) {
    port_ = free_port();
    std::vector<std::string> args = {host::built_program("lorquin-relay"), "--cert", pki.cert_file(), "--key",
                                     pki.key_file(), "--listen",
                                     "127.0.0.1:" + std::to_string(port_), "--max-clients", "5000"};
    if (!limited) args.insert(args.end(), {"--rate-bytes", "0"});
    pid_ = bench::spawn(args, "");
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

// One relay client sending one-byte datagrams to kFloodIds ids that no client holds, at about
// kFloodFramesPerTick per kFloodTick, from its own thread: the library's relay link without an
// endpoint around it.
class Flooder : public mesh::relay::LinkOwner {
 public:
  // Connects; returns once the relay has accepted the link's key.
  static std::shared_ptr<Flooder> start(asio::io_context& io, const std::string& url) {
    auto f = std::make_shared<Flooder>();
    auto context = std::make_shared<mesh::relay::LinkContext>(mesh::relay::LinkContext{
        mesh::SecretKey::generate(), mesh::steady_clock(),
        mesh::relay::tls_dialer(mesh::relay::client_credentials().value()), {}});
    f->link_ = std::make_shared<mesh::relay::RelayLink>(0, *mesh::relay::relay_target(url),
                                                        std::move(context));
    auto up = f->up_.get_future();
    f->link_->start(asio::make_strand(io), f);
    up.get();
    for (int i = 0; i < kFloodIds; ++i) f->ids_.push_back(mesh::SecretKey::generate().public_key());
    f->thread_ = std::thread([f = f.get()] { f->flood(); });
    return f;
  }
  // Stops flooding and closes the link.
  void stop(Side& side) {
    stop_ = true;
    thread_.join();
    link_->close();
    side.await(link_->closed());
  }

  void on_link_status(std::size_t) override {
    if (!told_up_ && link_->status().connected) {
      told_up_ = true;
      up_.set_value();
    }
  }
  void on_datagrams(std::size_t, std::span<const mesh::relay::LinkDatagram>) override {}
  void on_peer_gone(std::size_t, std::span<const std::uint8_t, mesh::relay::kIdSize>) override {}

 private:
  void flood() {
    const std::uint8_t byte = 0;
    std::size_t next_id = 0;
    auto tick = Clock::now();
    while (!stop_) {
      for (int i = 0; i < kFloodFramesPerTick; ++i) {
        link_->send(ids_[next_id++ % ids_.size()], std::span(&byte, 1), 1);
      }
      tick += kFloodTick;
      std::this_thread::sleep_until(tick);
    }
  }

  std::shared_ptr<mesh::relay::RelayLink> link_;
  std::promise<void> up_;
  bool told_up_ = false;  // the link's strand only
  std::vector<mesh::EndpointId> ids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes what arrives on the peer's first stream.
asio::awaitable<void> echo(mesh::Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return;
  for (;;) {
    auto chunk = co_await bi->recv.read(kChunk);
    if (!chunk || chunk->empty()) co_return;
    if (!co_await bi->send.write(*chunk)) co_return;
  }
}

// Milliseconds each round trip of a 32-byte message took over `bi`, one after another for
// `for_s` seconds.
asio::awaitable<std::vector<double>> round_trips(mesh::BiStream& bi, double for_s) {
  const std::vector<std::uint8_t> message(32, 7);
  std::vector<double> ms;
  for (const auto t_end = Clock::now() + std::chrono::duration<double>(for_s); Clock::now() < t_end;) {
    const auto t0 = Clock::now();
    if (!co_await bi.send.write(message)) throw std::runtime_error("round trip: write failed");
    for (std::size_t got = 0; got < message.size();) {
      auto chunk = co_await bi.recv.read(message.size() - got);
      if (!chunk || chunk->empty()) throw std::runtime_error("round trip: read failed");
      got += chunk->size();
    }
    ms.push_back(seconds(Clock::now() - t0) * 1e3);
  }
  co_return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "abcd";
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

  // (d) A pair's round trips through the relay while another client floods it.
  double idle_ms = 0, flooded_ms = 0;
  if (only.find('d') != std::string::npos) {
    RelayProcess relay(pki, true);
    Side s_side("echo-server"), c_side("echo-client"), f_side("flooder");
    auto server = bind(s_side, settings({relay.url()}, false));
    auto client = bind(c_side, settings({relay.url()}, false));
    if (!s_side.await(relay_ready(server)) || !c_side.await(relay_ready(client))) return 1;
    auto pair = connect(s_side, server, c_side, client,
                        mesh::PeerAddr{server.public_key(), relay.url(), {}});
    asio::co_spawn(pair.receiver.executor(), echo(pair.receiver), asio::detached);
    auto bi = c_side.await(pair.sender.open_bi());
    if (!bi) return 1;
    (void)c_side.await(round_trips(*bi, kWarmUpS));
    idle_ms = median(c_side.await(round_trips(*bi, kRoundTripsS)));
    auto flooder = Flooder::start(f_side.io(), relay.url());
    (void)c_side.await(round_trips(*bi, kWarmUpS));
    flooded_ms = median(c_side.await(round_trips(*bi, kRoundTripsS)));
    const auto [user, system] = relay.cpu_seconds();
    flooder->stop(f_side);
    std::printf("(d) round trip through the relay: median %.3f ms idle, %.3f ms while one client "
                "sends %d one-byte datagrams a second to %d ids (relay CPU so far %.2f s)\n",
                idle_ms, flooded_ms,
                static_cast<int>(kFloodFramesPerTick * (std::chrono::seconds(1) / kFloodTick)),
                kFloodIds, user + system);
    pair.sender.close(0, "done");
    s_side.await(server.close());
    c_side.await(client.close());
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
  if (only.find('d') != std::string::npos) {
    std::printf("relay (d) round trip under a small-frame flood %.2fx idle (%.3f ms vs %.3f ms; "
                "target <= %.0fx) %s\n",
                flooded_ms / idle_ms, flooded_ms, idle_ms, kTargetFloodSlowdown,
                verdict(flooded_ms <= kTargetFloodSlowdown * idle_ms));
  }
  return 0;
}
