/*
 * Tests the gate hook at two levels. First it calls gate_before_connect and gate_after_handshake
 * directly on a hand-filled Gate, then it installs the hook as mesh hooks on two loopback
 * endpoints of a TestNode. Each test fills the gate through lock(), makes attempts, and checks the
 * verdict, the close code and reason a rejected peer sees, and the refusal maps. In the endpoint
 * tests, a coroutine accepting one attempt is spawned on the workers before the client dials, and
 * both sides' results are gathered into Outcome values.
 */
#include "gate/gate_hooks.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <mesh/endpoint.h>

#include "endpoint_test_node.h"
#include "gate/trust_gate.h"
#include "node/refusals.h"
#include "peer_ids.h"

namespace p2p {
namespace {

using testing::peer;

// A fresh gate and two empty refusal maps, so each test's counts start from zero.
GateHook make_hook(bool own) {
  return GateHook{std::make_shared<Gate>(), std::make_shared<RefusalCounts>(),
                  std::make_shared<RefusalCounts>(), own};
}

TEST(GateHook, BeforeConnectChecksPurposeAndListWithoutCounting) {
  GateHook hook = make_hook(true);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/1", "lorquin/team-messages/1"};
  hook.gate->lock()->pairing = true;
  EXPECT_TRUE(gate_before_connect(hook, peer(1), "lorquin/own-messages/1"));
  // Listed, but not a protocol of this purpose (a list built elsewhere could hold one).
  EXPECT_FALSE(gate_before_connect(hook, peer(1), "lorquin/team-messages/1"));
  // Pairing opens the door for incoming connections only.
  EXPECT_FALSE(gate_before_connect(hook, peer(2), "lorquin/own-pair/1"));
  // Two attempts were refused above, yet the total map stays empty.
  EXPECT_TRUE(copy_refusal_counts(*hook.refused_total).empty());
}

TEST(GateHook, AfterHandshakeRejectsWithCodeAndCountsReason) {
  GateHook hook = make_hook(true);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/2"};
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/2"), std::nullopt);
  // /1 is below the listed /2, so code 4; /3 is above it, so code 8.
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/1"),
            (CloseReason{4, "protocol_retired"}));
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/3"),
            (CloseReason{8, "not_allowed"}));
  // peer(2) has no entry and pairing is off, so own-pair is refused with 8 until pairing is
  // switched on.
  EXPECT_EQ(gate_after_handshake(hook, peer(2), "lorquin/own-pair/1"),
            (CloseReason{8, "not_allowed"}));
  hook.gate->lock()->pairing = true;
  EXPECT_EQ(gate_after_handshake(hook, peer(2), "lorquin/own-pair/1"), std::nullopt);
  // Invalid UTF-8 never matches a listed text.
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/2\xFF"),
            (CloseReason{8, "not_allowed"}));
  // Three not_allowed refusals (version 3, unpaired own-pair, invalid bytes) and one
  // protocol_retired. The accepted attempts add nothing, and both maps get the same counts.
  const RefusalMap want{{"not_allowed", 3}, {"protocol_retired", 1}};
  EXPECT_EQ(copy_refusal_counts(*hook.refused_recent), want);
  EXPECT_EQ(copy_refusal_counts(*hook.refused_total), want);
}

TEST(GateHook, AfterHandshakeOnTeamEndpointRefusesOtherPurposes) {
  GateHook hook = make_hook(false);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/2"};
  // The purpose test comes before the retired-version test: 8, not 4.
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/1"),
            (CloseReason{8, "not_allowed"}));
}

// The GateHook installed on real library endpoints talking QUIC over loopback: what each side's
// gate lets through, the close codes a rejected peer sees, and the refusals counted.

// What one side of a connection attempt saw: the connection or its error, and how it ended.
struct Outcome {
  std::error_code error;
  // Set only when the handshake started but waiting for the connection failed.
  std::optional<mesh::CloseCause> cause;
  // The negotiated identifier, empty on failure.
  std::string alpn;
  std::optional<mesh::Connection> conn;  // kept open: closing at once would race the peer
};

// A failed start gives its error alone, and a failed wait adds the handshake's close cause.
// Success keeps the connection and its negotiated identifier.
asio::awaitable<Outcome> finish(mesh::Result<mesh::Handshake> hs) {
  if (!hs) co_return Outcome{hs.error(), std::nullopt, "", std::nullopt};
  mesh::Result<mesh::Connection> conn = co_await hs->wait();
  if (!conn) co_return Outcome{conn.error(), hs->close_cause(), "", std::nullopt};
  co_return Outcome{{}, std::nullopt, conn->alpn(), std::move(conn).value()};
}

asio::awaitable<Outcome> serve_one(mesh::Endpoint server) {
  std::optional<mesh::Incoming> in = co_await server.accept();
  // When no attempt arrives, the result is reported as a closed endpoint, so the waiting test
  // still gets an Outcome.
  if (!in) co_return Outcome{mesh::Errc::kEndpointClosed, std::nullopt, "", std::nullopt};
  mesh::Result<mesh::Handshake> hs = std::move(*in).accept();
  Outcome out = co_await finish(std::move(hs));
  co_return out;
}

// Temporaries are kept out of the co_await expressions: g++ 12 mishandles their lifetime.
asio::awaitable<Outcome> dial(mesh::Endpoint client, mesh::PeerAddr peer, std::string alpn) {
  // No further identifiers are offered besides `alpn`.
  std::vector<std::string> further;
  mesh::Result<mesh::Handshake> hs =
      co_await client.connect(std::move(peer), std::move(alpn), std::move(further));
  Outcome out = co_await finish(std::move(hs));
  co_return out;
}

class GateHookOnEndpoints : public ::testing::Test {
 protected:
  // Binds an own endpoint on loopback with `alpns` and a fresh GateHook.
  std::pair<mesh::Endpoint, GateHook> bind(std::vector<std::string> alpns) {
    // Every endpoint here is own-purpose, so own-pair and own-messages pass the purpose test.
    GateHook hook{std::make_shared<Gate>(), std::make_shared<RefusalCounts>(),
                  std::make_shared<RefusalCounts>(), true};
    return {t_.bind_peer(std::move(alpns), make_gate_hooks(hook)), hook};
  }

  static void allow(const GateHook& hook, const mesh::Endpoint& peer,
                    std::vector<std::string> alpns) {
    // Keyed by the other endpoint's public key bytes.
    hook.gate->lock()->allow[peer.public_key().bytes()] = std::move(alpns);
  }

  static mesh::PeerAddr addr_of(const mesh::Endpoint& ep) {
    return mesh::PeerAddr{ep.public_key(), std::nullopt, ep.local_addrs()};
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return t_.run_on_workers(std::move(aw));
  }

  // Dials `server` from `client` with `alpn` while the server takes one attempt.
  std::pair<Outcome, Outcome> attempt(const mesh::Endpoint& client, const mesh::Endpoint& server,
                                      std::string alpn) {
    // The accept is started on the workers first and runs alongside the dial. The served future is
    // then given up to kTestDeadline before its outcome is taken.
    auto served = asio::co_spawn(t_.workers(), serve_one(server), asio::use_future);
    Outcome dialled = run(dial(client, addr_of(server), std::move(alpn)));
    EXPECT_EQ(served.wait_for(testing::kTestDeadline), std::future_status::ready);
    return {dialled, served.get()};
  }

  testing::TestNode t_;
};

TEST_F(GateHookOnEndpoints, ListedPeerConnects) {
  // Both sides list each other, since the dialler's before-connect check and both after-handshake
  // checks must pass.
  auto [server, server_hook] = bind({"lorquin/own-messages/2", "lorquin/own-pair/1"});
  auto [client, client_hook] = bind({"lorquin/own-messages/2"});
  allow(server_hook, client, {"lorquin/own-messages/2"});
  allow(client_hook, server, {"lorquin/own-messages/2"});
  auto [dialled, served] = attempt(client, server, "lorquin/own-messages/2");
  EXPECT_FALSE(dialled.error) << dialled.error.message();
  EXPECT_FALSE(served.error) << served.error.message();
  EXPECT_EQ(served.alpn, "lorquin/own-messages/2");
  EXPECT_TRUE(copy_refusal_counts(*server_hook.refused_total).empty());
  EXPECT_TRUE(copy_refusal_counts(*client_hook.refused_total).empty());
}

TEST_F(GateHookOnEndpoints, BeforeConnectRejectsUnlistedPeerWithoutCounting) {
  auto [server, server_hook] = bind({"lorquin/own-messages/2"});
  auto [client, client_hook] = bind({"lorquin/own-messages/2"});
  // The client's gate lists nobody, so its own before-connect check refuses and no accept is
  // needed on the server.
  mesh::Result<mesh::Handshake> hs =
      run(client.connect(addr_of(server), "lorquin/own-messages/2", std::vector<std::string>{}));
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error(), mesh::Errc::kRejectedBeforeConnect);
  EXPECT_TRUE(copy_refusal_counts(*client_hook.refused_total).empty());
}

TEST_F(GateHookOnEndpoints, AfterHandshakeRejectsWithRetiredOrNotAllowed) {
  // The four cases: /1 under a listed /2 is retired (4), while /2 above a listed /1, no entry at
  // all, and pairing with a messages identifier are all not_allowed (8).
  const struct {
    const char* what;
    std::vector<std::string> server_lists;  // what the server's gate holds for the client
    bool pairing;
    std::string alpn;
    std::uint64_t code;
    std::string reason;
  } kCases[] = {
      {"older version of a listed protocol", {"lorquin/own-messages/2"}, false,
       "lorquin/own-messages/1", 4, "protocol_retired"},
      {"newer version than listed", {"lorquin/own-messages/1"}, false, "lorquin/own-messages/2",
       8, "not_allowed"},
      {"not listed at all", {}, false, "lorquin/own-messages/1", 8, "not_allowed"},
      {"pairing is not for messages", {}, true, "lorquin/own-messages/1", 8, "not_allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // New endpoints and hooks for each case, so each case expects exactly one refusal.
    auto [server, server_hook] = bind({"lorquin/own-messages/2", "lorquin/own-messages/1"});
    auto [client, client_hook] = bind({c.alpn});
    // An empty list means no entry at all for the client.
    if (!c.server_lists.empty()) allow(server_hook, client, c.server_lists);
    server_hook.gate->lock()->pairing = c.pairing;
    // The client lists the server for the asked identifier, so the only refusal comes from the
    // server's after-handshake check.
    allow(client_hook, server, {c.alpn});
    auto [dialled, served] = attempt(client, server, c.alpn);
    EXPECT_EQ(served.error, mesh::Errc::kRejectedAfterHandshake);
    ASSERT_TRUE(dialled.cause.has_value()) << dialled.error.message();
    EXPECT_EQ(dialled.cause->kind, mesh::CloseCause::Kind::kPeerApplicationClose);
    EXPECT_EQ(dialled.cause->code, c.code);
    EXPECT_EQ(dialled.cause->reason, c.reason);
    const RefusalMap want{{c.reason, 1}};
    EXPECT_EQ(copy_refusal_counts(*server_hook.refused_recent), want);
    EXPECT_EQ(copy_refusal_counts(*server_hook.refused_total), want);
  }
}

TEST_F(GateHookOnEndpoints, PairingLetsAnyPeerPairAndDialledSideChecksToo) {
  auto [server, server_hook] = bind({"lorquin/own-pair/1"});
  auto [client, client_hook] = bind({"lorquin/own-pair/1"});
  // The server turns pairing on but never lists the client, so own-pair gets in through pairing
  // alone.
  server_hook.gate->lock()->pairing = true;
  allow(client_hook, server, {"lorquin/own-pair/1"});
  auto [dialled, served] = attempt(client, server, "lorquin/own-pair/1");
  EXPECT_FALSE(dialled.error) << dialled.error.message();
  EXPECT_FALSE(served.error) << served.error.message();

  // The dialling side's after-handshake check runs as well, on the negotiated protocol: the
  // before-connect check passes the proposed own-pair, the server picks the offered
  // own-messages, which the dialling side's list does not hold for it.
  auto [server2, server2_hook] = bind({"lorquin/own-messages/1"});
  auto [client2, client2_hook] = bind({"lorquin/own-messages/1", "lorquin/own-pair/1"});
  allow(server2_hook, client2, {"lorquin/own-messages/1"});
  allow(client2_hook, server2, {"lorquin/own-pair/1"});
  auto served2 = asio::co_spawn(t_.workers(), serve_one(server2), asio::use_future);
  mesh::Result<mesh::Handshake> hs = run(client2.connect(
      addr_of(server2), "lorquin/own-pair/1", std::vector<std::string>{"lorquin/own-messages/1"}));
  ASSERT_TRUE(hs.ok()) << hs.error().message();
  Outcome after = run(finish(std::move(hs)));
  // Rejected on the dialling side: the refusal is counted in client2's map, while server2, which
  // lists client2 for own-messages/1, counts nothing.
  EXPECT_EQ(after.error, mesh::Errc::kRejectedAfterHandshake);
  EXPECT_EQ(copy_refusal_counts(*client2_hook.refused_total), (RefusalMap{{"not_allowed", 1}}));
  EXPECT_TRUE(copy_refusal_counts(*server2_hook.refused_total).empty());
  // The server side's outcome is only awaited, not checked.
  ASSERT_EQ(served2.wait_for(testing::kTestDeadline), std::future_status::ready);
  (void)served2.get();
}

}  // namespace
}  // namespace p2p
