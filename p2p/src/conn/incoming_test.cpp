/*
 * Checks the accept loop's pure routing and relay-gate rules against tables of cases, then drives
 * real dials at an endpoint of a TestNode to check admission, replacement of a duplicate, refusal
 * counting, the connection budget and the handshake timeout. Refusals, `pending` and events change
 * on worker threads after a dial returns, so the live tests poll with `until` rather than assert
 * once. Events are read in queue order with t.next().
 */
#include "conn/incoming.h"

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <mesh/encoding.h>
#include <mesh/keys.h>

#include "conn/admission.h"
#include "endpoint_test_node.h"
#include "node/node.h"
#include "node/refusals.h"
#include "peer_ids.h"
#include "sidecar_limits.h"

namespace p2p {
namespace {

using testing::peer;
using testing::TestNode;

// The one protocol each test peer binds and dials, and the protocol put on the allow list for the
// dialling peer.
constexpr const char* kMessages = "lorquin/own-messages/1";

// The port is fixed and plays no part in routing; only the address kind and bytes decide a case.
mesh::TransportAddr ip(const char* address) {
  return mesh::IpAddr(asio::ip::make_address(address), 4000);
}

TEST(RouteAttempt, ClassifiesByAddressKindPathsAndValidation) {
  using R = AttemptRoute;
  // A freshly generated key is enough, since route_attempt sends every relay address to the gate
  // without looking at its peer.
  const mesh::TransportAddr relay =
      mesh::RelayAddr{"https://r.example/", mesh::SecretKey::generate().public_key()};
  // Neither a relay nor an IP address, so route_attempt's get_if finds no IP and refuses the path
  // under any paths mode.
  const mesh::TransportAddr custom = mesh::CustomAddr{3, {1}};
  // The relay rows mix validation flags and modes because neither plays any part for relays; under
  // loopback mode validation is ignored too, and only under direct mode does it pick between a
  // Retry and the per-address check.
  const struct {
    const char* what;
    mesh::TransportAddr remote;
    bool validated;
    PathsMode paths;
    AttemptRoute want;
  } kCases[] = {
      {"relay on relay", relay, false, PathsMode::relay, R::kRelayGate},
      {"relay on direct", relay, false, PathsMode::direct, R::kRelayGate},
      {"relay on loopback", relay, true, PathsMode::loopback, R::kRelayGate},
      {"custom", custom, true, PathsMode::direct, R::kRefusePath},
      {"ip on relay", ip("127.0.0.1"), true, PathsMode::relay, R::kRefusePath},
      {"127.0.0.1 on loopback", ip("127.0.0.1"), false, PathsMode::loopback, R::kBudget},
      {"127.255.255.254 on loopback", ip("127.255.255.254"), false, PathsMode::loopback,
       R::kBudget},
      {"::1 on loopback", ip("::1"), false, PathsMode::loopback, R::kBudget},
      {"::ffff:127.0.0.1 on loopback", ip("::ffff:127.0.0.1"), false, PathsMode::loopback,
       R::kRefusePath},
      {"10.0.0.1 on loopback", ip("10.0.0.1"), true, PathsMode::loopback, R::kRefusePath},
      {"unvalidated on direct", ip("10.0.0.1"), false, PathsMode::direct, R::kRetry},
      {"validated on direct", ip("10.0.0.1"), true, PathsMode::direct, R::kCheckSource},
      {"validated loopback on direct", ip("127.0.0.1"), true, PathsMode::direct,
       R::kCheckSource},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // SCOPED_TRACE above names the failing case in the failure output.
    EXPECT_EQ(route_attempt(c.remote, c.validated, c.paths), c.want);
  }
}

TEST(RelayPeerAdmitted, ListedPeerWhateverItsProtocolsOrPairing) {
  GateState gate;
  // The peer is listed under a protocol other than kMessages, which shows the gate ignores the
  // listed protocols.
  gate.allow[peer(1)] = {"lorquin/team-messages/1"};
  EXPECT_TRUE(relay_peer_admitted(gate, peer(1)));
  EXPECT_FALSE(relay_peer_admitted(gate, peer(2)));
  // Pairing admits even a peer missing from the list.
  gate.pairing = true;
  EXPECT_TRUE(relay_peer_admitted(gate, peer(2)));
}

// Waits until `done` holds, re-reading state that other threads change; fails at the deadline.
template <typename Pred>
void until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kTestDeadline;
  while (!done()) {
    // A fatal assertion here leaves only this helper; the test is still marked failed.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "state never reached";
    std::this_thread::yield();
  }
}

TEST(AcceptLoop, AdmitsAnAllowedPeerAndItsRedialReplacesTheFirst) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  mesh::Endpoint x = t.bind_peer({kMessages});
  // Listing the peer before the dial lets it pass both the relay gate and admission.
  a->gate->lock()->allow[x.public_key().bytes()] = {kMessages};

  mesh::Result<mesh::Connection> first = t.dial(x, a->handle, kMessages);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first admitted connection gets id 1, and initiator is "remote" because handle_incoming
  // admits with kInitiatorRemote.
  const Json opened = Json{{"type", "conn.opened"}, {"conn", 1u},        {"endpoint", "a"},
                           {"endpointId", x.public_key().to_hex()},      {"alpn", kMessages},
                           {"path", "loopback"},  {"initiator", "remote"}};
  EXPECT_EQ(t.next(), opened);

  mesh::Result<mesh::Connection> second = t.dial(x, a->handle, kMessages);
  ASSERT_TRUE(second.ok());
  // The new connection is admitted; the old one is closed with code 7. The two events come from
  // different tasks, so either may be queued first.
  std::vector<Json> events = {t.next(), t.next()};
  // Sorting by type in descending order puts "conn.opened" before "conn.closed" ('o' sorts after
  // 'c'), so the checks below need no fixed queue order.
  std::sort(events.begin(), events.end(),
            [](const Json& l, const Json& r) { return l["type"] > r["type"]; });
  Json opened2 = opened;
  opened2["conn"] = 2u;
  EXPECT_EQ(events[0], opened2);
  EXPECT_EQ(events[1], (Json{{"type", "conn.closed"}, {"conn", 1u}, {"code", 7u},
                             {"reason", "duplicate"}, {"by", "local"}}));
  // The first connection sees the close as the peer's application close, with the same code 7 and
  // reason.
  EXPECT_EQ(t.run_on_workers(testing::closed(*first)),
            (mesh::CloseCause{mesh::CloseCause::Kind::kPeerApplicationClose, 7, "duplicate"}));
  // Both handshakes have finished, and replacing a duplicate counts no refusal.
  EXPECT_EQ(a->pending.load(), 0u);
  EXPECT_TRUE(copy_refusal_counts(*a->refused_total).empty());
}

TEST(AcceptLoop, AGateRejectionAfterTheHandshakeCountsBothReasons) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  mesh::Endpoint y = t.bind_peer({kMessages});
  // The peer is not on the allow list and pairing is off.
  EXPECT_FALSE(t.dial(y, a->handle, kMessages).ok());
  const RefusalMap want = {{"handshake_failed", 1}, {"not_allowed", 1}};
  // The dial's failure can be seen before the endpoint's tasks count both reasons, so the total is
  // polled.
  until([&] { return copy_refusal_counts(*a->refused_total) == want; });
  EXPECT_EQ(copy_refusal_counts(*a->refused_recent), want);
  EXPECT_EQ(a->pending.load(), 0u);
}

TEST(AcceptLoop, BudgetCountsRecordsAndPendingSetUps) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  mesh::Endpoint x = t.bind_peer({kMessages});
  a->gate->lock()->allow[x.public_key().bytes()] = {kMessages};
  mesh::Endpoint other = t.bind_peer({kMessages});
  testing::allow_all(*a, other);
  // A real connection to another allowed peer, needed to build the fake records below.
  mesh::Connection held = t.connect(a->handle, other, kMessages).first;
  {
    auto tables = t.node().tables.lock();
    for (std::uint8_t i = 0; i < 15; ++i) {
      ConnRecord r = testing::conn_record("a", held, kMessages, kInitiatorLocal, i == 0 ? 1 : 0);
      r.peer = peer(0x50 + i);
      // Ids from 900 up keep the fake records apart from the ids real admissions hand out.
      tables->conns.emplace(900 + i, std::move(r));
    }
  }
  // 15 records (a closing one included) and one set-up pending: refused before the handshake.
  a->pending = 1;
  // The sum read before the handshake counts all 15 records plus the pending set-up, which reaches
  // the budget.
  EXPECT_FALSE(t.dial(x, a->handle, kMessages).ok());
  until([&] { return copy_refusal_counts(*a->refused_total) == RefusalMap{{"over_budget", 1}}; });
  // Nothing pending: the handshake starts and admission (14 open records) admits it.
  a->pending = 0;
  // With pending at 0 the same sum passes, so the attempt reaches the handshake and then
  // admission.
  ASSERT_TRUE(t.dial(x, a->handle, kMessages).ok());
  EXPECT_EQ(t.next()["type"], "conn.opened");
  t.node().tables.lock()->conns.clear();
}

// A peer whose first datagram reaches the endpoint and nothing after it: the handshake starts
// and never completes.
TEST(HandleIncoming, AHandshakeNotDoneInTenSecondsCountsOnceAndReleasesPending) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  // Pairing on keeps the gate from refusing the peer, so only the timeout can end the attempt.
  a->gate->lock()->pairing = true;
  mesh::Endpoint x = t.bind_peer({kMessages});
  asio::io_context io;
  // A plain UDP socket on an ephemeral port (0) that stands between the peer and the endpoint.
  asio::ip::udp::socket relay(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::chrono::steady_clock::time_point forwarded;
  // Reads exactly one datagram and forwards it to the endpoint's first local address; nothing
  // later is read or sent back, so the handshake can start but never complete.
  std::thread forward_first([&relay, &forwarded, to = a->handle.local_addrs().at(0)] {
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    const std::size_t n = relay.receive_from(asio::buffer(buf), from);
    forwarded = std::chrono::steady_clock::now();  // the handshake can start no earlier
    relay.send_to(asio::buffer(buf.data(), n), to);
  });
  // No relay URL and the socket as the only direct address, so the peer's first datagram goes to
  // the socket.
  mesh::PeerAddr via_relay{a->handle.public_key(), std::nullopt, {relay.local_endpoint()}};
  auto dialling = asio::co_spawn(
      t.workers(),
      [](mesh::Endpoint from, mesh::PeerAddr to) -> asio::awaitable<void> {
        std::vector<std::string> further;
        auto hs = co_await from.connect(std::move(to), kMessages, std::move(further));
        // Waits on the handshake only when connect started one.
        if (hs) (void)co_await hs->wait();
      }(x, via_relay),
      asio::use_future);
  forward_first.join();
  // `pending` rises once the attempt passes screening and its handshake task starts.
  until([&] { return a->pending.load() == 1; });
  // This wait must outlast kIncomingHandshakeTimeout, so kTestDeadline has to be longer than it.
  until([&] { return a->pending.load() == 0; });
  // Elapsed time since the forward of at least the timeout shows the timeout, not some other
  // failure, ended the attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - forwarded, kIncomingHandshakeTimeout);
  EXPECT_EQ(copy_refusal_counts(*a->refused_total), (RefusalMap{{"handshake_failed", 1}}));
  // No connection record was admitted for the failed attempt.
  EXPECT_TRUE(t.node().tables.lock()->conns.empty());
  (void)dialling;  // ends when the test node closes the peer
}

}  // namespace
}  // namespace p2p
