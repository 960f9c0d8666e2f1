// Endpoints over a simulated link in virtual time: one table of link profiles (loss during
// handshakes, loss with corruption under a bulk transfer, a link that keeps going down, many
// streams against a low stream limit), idle timeout and keep-alive, and runs reproduced
// exactly from their seed. Everything runs on the test's thread; minutes of virtual time take
// seconds. Each case prints its seed; MESH_SIM_SEED reruns every case with another one.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/tls.h"
#include "endpoint/endpoint_shell.h"
#include "mesh/endpoint.h"
#include "mesh/stream.h"
#include "sim/sim_network.h"
#include "sim/virtual_clock.h"
#include "stream_helpers.h"

namespace mesh::sim {
namespace {

using mesh::testing::echo_all;
using mesh::testing::read_all;
using mesh::testing::round_trip;
using mesh::testing::write_all;

constexpr const char* kAlpn = "lorquin/test/1";

std::uint64_t seed_or(std::uint64_t fixed) {
  const char* env = std::getenv("MESH_SIM_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : fixed;
}

// Whether every spawned task has put its value in its slot.
template <typename T>
bool all_filled(const std::vector<std::shared_ptr<std::optional<T>>>& slots) {
  return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s->has_value(); });
}

// A driver, a network on it and helpers to run endpoints there.
class SimWorld {
 public:
  SimWorld(std::uint64_t seed, LinkProfile profile)
      : net(std::make_shared<SimNetwork>(driver.executor(), driver.clock(), seed,
                                         std::move(profile))) {}

  // An endpoint at 127.0.0.`host`.
  Endpoint add(int host, TransportSettings transport = {}) {
    if (sodium_init() < 0) std::abort();
    SecretKey key = SecretKey::generate();
    auto identity = TlsIdentity::make(key);
    EXPECT_TRUE(identity.ok());
    EndpointSettings s{std::move(key), {kAlpn}, nullptr, {}, {}, std::nullopt, transport};
    const IpAddr at(asio::ip::make_address_v4("127.0.0." + std::to_string(host)), 4433);
    auto ep =
        EndpointShell::make_endpoint(driver.executor(), std::move(s), std::move(identity.value()),
                                     net->attach(at), driver.clock());
    EXPECT_TRUE(ep.ok());
    return std::move(ep).value();
  }

  // Starts `aw` on the driver; its value lands in the returned slot.
  template <typename T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        driver.executor(),
        [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
          o->emplace(co_await std::move(a));
        }(std::move(aw), out),
        asio::detached);  // the test checks the slot
    return out;
  }

  // Closes the endpoints and waits until every close has completed.
  void close_all(std::vector<Endpoint*> endpoints) {
    std::vector<std::shared_ptr<std::optional<bool>>> closed;
    for (auto* ep : endpoints) closed.push_back(spawn(close(*ep)));
    // Closing connections linger for their closing period (three PTOs, at most a second).
    EXPECT_TRUE(driver.run_until([&closed] { return all_filled(closed); }, 10s));
  }

  static asio::awaitable<bool> close(Endpoint ep) {
    co_await ep.close();
    co_return true;
  }

  VirtualTimeDriver driver;  // first: outlives everything that runs on it
  std::shared_ptr<SimNetwork> net;
};

PeerAddr addr_of(const Endpoint& ep) {
  return PeerAddr{ep.public_key(), std::nullopt, ep.local_addrs()};
}

// Accepts attempts until a handshake completes. A corrupted copy of a client's Initial can
// make an attempt of its own, which fails at its first packet.
asio::awaitable<Result<Connection>> serve_first(Endpoint server) {
  for (;;) {
    auto in = co_await server.accept();
    if (!in) co_return Errc::kEndpointClosed;
    auto hs = std::move(*in).accept();
    if (!hs) continue;
    auto c = co_await hs->wait();
    if (c) co_return c;
  }
}

asio::awaitable<Result<Connection>> dial(Endpoint client, PeerAddr peer) {
  auto hs = co_await client.connect(std::move(peer), kAlpn, {});
  if (!hs) co_return hs.error();
  co_return co_await hs->wait();
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> data(n);
  std::mt19937_64 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

// Dials `server` from `client` and waits for both sides: the client's connection, then the
// server's; none when either side failed.
std::optional<std::pair<Connection, Connection>> connect_pair(SimWorld& w, Endpoint client,
                                                              Endpoint server) {
  auto served = w.spawn(serve_first(server));
  auto dialled = w.spawn(dial(std::move(client), addr_of(server)));
  EXPECT_TRUE(w.driver.run_until([&] { return served->has_value() && dialled->has_value(); },
                                 std::chrono::minutes(5)));
  if (!served->has_value() || !dialled->has_value()) return std::nullopt;
  EXPECT_TRUE((*dialled)->ok()) << (*dialled)->error().message();
  EXPECT_TRUE((*served)->ok()) << (*served)->error().message();
  if (!(*dialled)->ok() || !(*served)->ok()) return std::nullopt;
  return std::pair{std::move(**dialled).value(), std::move(**served).value()};
}

// Sends `data` on a new stream from `from` to `to`; what arrived, or why nothing did.
Result<std::vector<std::uint8_t>> send_over_stream(SimWorld& w, Connection from, Connection to,
                                                   std::vector<std::uint8_t> data) {
  auto received =
      w.spawn([](Connection conn) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto bi = co_await conn.accept_bi();
        if (!bi) co_return bi.error();
        co_return co_await read_all(std::move(bi->recv));
      }(std::move(to)));
  auto written = w.spawn(
      [](Connection conn, std::vector<std::uint8_t> bytes) -> asio::awaitable<std::error_code> {
        auto bi = co_await conn.open_bi();
        if (!bi) co_return bi.error();
        co_return co_await write_all(std::move(bi->send), std::move(bytes));
      }(std::move(from), std::move(data)));
  EXPECT_TRUE(w.driver.run_until([&] { return written->has_value() && received->has_value(); },
                                 std::chrono::minutes(10)));
  if (!written->has_value() || !received->has_value()) return Errc::kTimedOut;
  EXPECT_FALSE(**written) << (*written)->message();
  return std::move(**received);
}

// Accepts every attempt; counts the handshakes that complete on this side and holds each
// connection until the client closes it.
asio::awaitable<void> accept_every(Endpoint server, std::shared_ptr<int> done) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await server.accept()) {
    auto hs = std::move(*in).accept();
    if (!hs) continue;
    // Late copies of an earlier connection's Initial make attempts that never finish, so
    // each handshake waits on its own.
    asio::co_spawn(
        ex,
        [](Handshake h, std::shared_ptr<int> n) -> asio::awaitable<void> {
          auto c = co_await h.wait();
          if (!c) co_return;
          ++*n;
          co_await c->closed();  // the client closes it; dropping it here would close it first
        }(std::move(*hs), done),
        asio::detached);
  }
}

// Dials `count` times in a row, dropping each connection once it is up; the first failure.
asio::awaitable<std::error_code> dial_in_a_row(Endpoint client, PeerAddr peer, int count) {
  for (int i = 0; i < count; ++i) {
    auto c = co_await dial(client, peer);
    if (!c) co_return c.error();
    if (c->remote_id() != peer.id) co_return Errc::kInternal;
  }
  co_return std::error_code();
}

// What a case does over its link.
enum class Work {
  kHandshakes,  // ten clients dial five times in a row each; both sides must count fifty
  kBulk,        // one stream of `bytes` from client to server
  kStreams,     // sixteen echoed streams of `bytes` each against a limit of four open streams
};

struct SimCase {
  const char* name;
  std::uint64_t seed;
  LinkProfile profile;
  Work work;
  std::size_t bytes = 0;
  TransportSettings transport;
};

TransportSettings with(std::chrono::milliseconds idle, std::uint64_t streams,
                       std::uint64_t stream_window, std::uint64_t conn_window) {
  TransportSettings t;
  t.idle_timeout = idle;
  t.peer_bidi_streams = streams;
  t.stream_receive_window = stream_window;
  t.connection_receive_window = conn_window;
  return t;
}

// Everything a link can do to datagrams short of going down, at rates a transfer survives.
const LinkProfile kImpaired = {.name = "2% loss, corruption, duplication, reordering, 40 Mbit/s",
                               .loss = 0.02,
                               .duplicate = 0.01,
                               .reorder = 0.05,
                               .corrupt = 0.01,
                               .delay = 10ms,
                               .bits_per_second = 40'000'000,
                               .queue_bytes = 256 * 1024};

const SimCase kSimCases[] = {
    {"HandshakeLoss30",
     1069714601,
     {.name = "30% loss each way", .loss = 0.3, .delay = 10ms},
     Work::kHandshakes,
     0,
     // Outlasts the longest retransmission gap of a handshake.
     with(std::chrono::minutes(10), 100, 1 << 20, 4 << 20)},
    {"BulkThroughLossAndCorruption", 20261212, kImpaired, Work::kBulk, 8 * 1024 * 1024, {}},
    // Each side of the real-socket test this replaces impaired what it sent and what it
    // received: about twice its rates per link.
    {"HandshakeAndBulkThroughHeavyImpairment",
     70223,
     {.name = "10% loss, 10% duplication, 20% reordering, 4% corruption",
      .loss = 0.1,
      .duplicate = 0.1,
      .reorder = 0.2,
      .corrupt = 0.04,
      .delay = 1ms},
     Work::kBulk,
     16 * 1024 * 1024,
     {}},
    {"BulkAcrossALinkThatKeepsGoingDown",
     5002,
     {.name = "up 5 s, down 2 s, 8 Mbit/s",
      .delay = 20ms,
      .bits_per_second = 8'000'000,
      .queue_bytes = 128 * 1024,
      .up = 5s,
      .down = 2s},
     Work::kBulk,
     12 * 1024 * 1024,
     {}},
    {"ManyStreamsAgainstALowStreamLimit",
     16004,
     {.name = "1% loss, reordering", .loss = 0.01, .reorder = 0.05, .delay = 5ms},
     Work::kStreams,
     256 * 1024 + 3,
     with(std::chrono::seconds(30), 4, 64 * 1024, 128 * 1024)},
};

// Test names and failure messages show a case by its name.
void PrintTo(const SimCase& c, std::ostream* out) { *out << c.name; }

class SimLinkTest : public ::testing::TestWithParam<SimCase> {};

// The trace shows every impairment the profile asks for: the case tested what it names.
void expect_trace_shows(const std::vector<TraceEntry>& trace, const LinkProfile& p) {
  std::size_t lost = 0, corrupted = 0, duplicated = 0, reordered = 0, blackholed = 0;
  for (const auto& e : trace) {
    lost += e.fate == Fate::kLost;
    blackholed += e.fate == Fate::kBlackholed;
    corrupted += e.corrupted;
    duplicated += e.duplicated;
    reordered += e.reordered;
  }
  EXPECT_EQ(lost > 0, p.loss > 0);
  EXPECT_EQ(corrupted > 0, p.corrupt > 0);
  EXPECT_EQ(duplicated > 0, p.duplicate > 0);
  EXPECT_EQ(reordered > 0, p.reorder > 0);
  EXPECT_EQ(blackholed > 0, p.down.count() > 0);
}

TEST_P(SimLinkTest, WorkCompletesOverTheLink) {
  const SimCase& tc = GetParam();
  const std::uint64_t seed = seed_or(tc.seed);
  std::printf("[   seed   ] %s (%s): %llu\n", tc.name, tc.profile.name.c_str(),
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  SimWorld w(seed, tc.profile);
  Endpoint server = w.add(1, tc.transport);
  std::vector<Endpoint> clients;

  switch (tc.work) {
    case Work::kHandshakes: {
      // Fifty handshakes: ten clients dialling five times in a row each, side by side.
      constexpr int kClients = 10, kEach = 5;
      auto accepted = std::make_shared<int>(0);
      w.spawn([](Endpoint s, std::shared_ptr<int> n) -> asio::awaitable<bool> {
        co_await accept_every(std::move(s), std::move(n));
        co_return true;
      }(server, accepted));
      std::vector<std::shared_ptr<std::optional<std::error_code>>> dialled;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(w.add(2 + i, tc.transport));
        dialled.push_back(w.spawn(dial_in_a_row(clients.back(), addr_of(server), kEach)));
      }
      auto all_dialled = [&dialled] { return all_filled(dialled); };
      EXPECT_TRUE(w.driver.run_until([&] { return all_dialled() && *accepted == kClients * kEach; },
                                     std::chrono::minutes(30)))
          << "clients done: " << all_dialled() << ", server counted " << *accepted << " after "
          << std::chrono::duration_cast<std::chrono::seconds>(w.driver.elapsed()).count()
          << " s of virtual time";
      for (const auto& d : dialled) {
        ASSERT_TRUE(d->has_value());
        EXPECT_FALSE(**d) << (*d)->message();
      }
      EXPECT_EQ(*accepted, kClients * kEach);
      break;
    }
    case Work::kBulk: {
      clients.push_back(w.add(2, tc.transport));
      auto conns = connect_pair(w, clients[0], server);
      ASSERT_TRUE(conns);
      const auto data = random_bytes(tc.bytes, seed);
      auto got = send_over_stream(w, conns->first, conns->second, data);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == data) << "received " << got->size() << " of " << data.size() << " bytes";
      break;
    }
    case Work::kStreams: {
      clients.push_back(w.add(2, tc.transport));
      auto conns = connect_pair(w, clients[0], server);
      ASSERT_TRUE(conns);
      w.spawn([](Connection conn) -> asio::awaitable<bool> {
        co_await echo_all(std::move(conn), 16);
        co_return true;
      }(conns->second));
      constexpr std::size_t kStreams = 16;
      std::vector<std::vector<std::uint8_t>> sent;
      std::vector<std::shared_ptr<std::optional<Result<std::vector<std::uint8_t>>>>> echoed;
      for (std::size_t i = 0; i < kStreams; ++i) {
        sent.push_back(random_bytes(tc.bytes, seed + i));
        echoed.push_back(w.spawn(round_trip(conns->first, sent.back())));
      }
      EXPECT_TRUE(w.driver.run_until([&] { return all_filled(echoed); }, std::chrono::minutes(10)));
      for (std::size_t i = 0; i < kStreams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        ASSERT_TRUE(echoed[i]->has_value());
        ASSERT_TRUE((*echoed[i])->ok()) << (*echoed[i])->error().message();
        EXPECT_TRUE(**(*echoed[i]) == sent[i]);
      }
      break;
    }
  }
  expect_trace_shows(w.net->trace(), tc.profile);
  std::printf("[   seed   ] %s: %zu datagrams in %.1f s of virtual time\n", tc.name,
              w.net->trace().size(), std::chrono::duration<double>(w.driver.elapsed()).count());
  std::vector<Endpoint*> all{&server};
  for (auto& c : clients) all.push_back(&c);
  w.close_all(all);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SimLinkTest, ::testing::ValuesIn(kSimCases),
                         [](const ::testing::TestParamInfo<SimCase>& info) {
                           return std::string(info.param.name);
                         });

// When each side's connection closed, in virtual time since `w` started, and why.
std::shared_ptr<std::optional<std::pair<CloseCause, std::chrono::nanoseconds>>> watch_close(
    SimWorld& w, Connection c) {
  return w.spawn([](Connection conn, VirtualTimeDriver* driver)
                     -> asio::awaitable<std::pair<CloseCause, std::chrono::nanoseconds>> {
    CloseCause cause = co_await conn.closed();
    co_return std::pair{std::move(cause), driver->elapsed()};
  }(std::move(c), &w.driver));
}

TEST(SimIdleTest, IdleConnectionClosesAtTheIdleTimeoutUnlessKeptAlive) {
  constexpr auto kIdle = 400ms;
  const struct {
    const char* name;
    std::chrono::milliseconds keep_alive;
  } kCases[] = {{"no keep-alive", 0ms}, {"keep-alive every 100 ms", 100ms}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    SimWorld w(1, {.name = "clean", .delay = 1ms});
    TransportSettings t;
    t.idle_timeout = kIdle;
    t.keep_alive_interval = tc.keep_alive;
    Endpoint server = w.add(1, t);
    Endpoint client = w.add(2, t);
    auto conns = connect_pair(w, client, server);
    ASSERT_TRUE(conns);
    const auto connected = w.driver.elapsed();
    auto at_client = watch_close(w, conns->first);
    auto at_server = watch_close(w, conns->second);
    if (tc.keep_alive.count() == 0) {
      // Nothing is sent once the handshake's last acknowledgements are through: each side closes
      // one idle timeout later, and no sooner.
      ASSERT_TRUE(w.driver.run_until(
          [&] { return at_client->has_value() && at_server->has_value(); }, 10 * kIdle));
      for (const auto* side : {&at_client, &at_server}) {
        const auto& [cause, when] = ***side;
        EXPECT_EQ(cause.kind, CloseCause::Kind::kIdleTimeout);
        EXPECT_GE(when - connected, kIdle);
        EXPECT_LE(when - connected, kIdle + 100ms);
      }
    } else {
      // A hundred and fifty idle timeouts with no application data.
      w.driver.run_for(std::chrono::minutes(1));
      EXPECT_FALSE(at_client->has_value());
      EXPECT_FALSE(at_server->has_value());
    }
    w.close_all({&client, &server});
  }
}

// A handshake, a transfer and the close over an impaired link; what crossed the link.
std::vector<TraceEntry> traced_run(std::uint64_t seed) {
  SimWorld w(seed, kImpaired);
  Endpoint server = w.add(1);
  Endpoint client = w.add(2);
  if (auto conns = connect_pair(w, client, server)) {
    const auto data = random_bytes(512 * 1024, seed);
    auto got = send_over_stream(w, conns->first, conns->second, data);
    EXPECT_TRUE(got.ok() && *got == data);
  }
  w.close_all({&client, &server});
  return w.net->trace();
}

TEST(SimNetworkTest, OneSeedReproducesARunExactly) {
  const std::uint64_t seed = seed_or(7);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto first = traced_run(seed);
  const auto second = traced_run(seed);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size(), second.size());
  const auto [a, b] = std::mismatch(first.begin(), first.end(), second.begin(), second.end());
  if (a != first.end() || b != second.end()) {
    ADD_FAILURE() << "runs part at datagram " << (a - first.begin()) << ": "
                  << (a != first.end() ? *a : TraceEntry{}) << " vs "
                  << (b != second.end() ? *b : TraceEntry{});
  }
  // The seed is what decides: another one makes another run.
  EXPECT_NE(first, traced_run(seed + 1));
}

}  // namespace
}  // namespace mesh::sim
