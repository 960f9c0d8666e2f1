// Endpoints talking QUIC to each other over loopback: identities, ALPN, hooks, Retry, refusal,
// first-packet screening, close causes and endpoint close. Every test runs its endpoints on an
// io_context with two worker threads, like the sidecar, and waits on events with generous
// deadlines.
#include "mesh/endpoint.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "crypto/tls.h"
#include "endpoint/endpoint_shell.h"
#include "loopback_fixture.h"

namespace mesh {
namespace {

using namespace mesh::testing;

// Adds no state or steps of its own to LoopbackTest; it only gives these tests their own fixture
// name.
class EndpointTest : public LoopbackTest {};

// Accepts or rejects by fixed rules and records what it was shown.
class TestHooks : public Hooks {
 public:
  // Records the remote id and the proposed ALPN, then answers with whatever `allow_connect` holds
  // at that moment. The lock matters because the endpoints run on two worker threads, so hook
  // calls can overlap.
  asio::awaitable<bool> before_connect(PeerAddr remote, std::string alpn) override {
    std::lock_guard lock(mu);
    before_calls.emplace_back(remote.id, alpn);
    co_return allow_connect;
  }
  // Stores the whole ConnectionInfo so a test can check the remote id and ALPN afterwards, then
  // returns the preset `verdict`.
  asio::awaitable<HandshakeVerdict> after_handshake(ConnectionInfo info) override {
    std::lock_guard lock(mu);
    after_calls.push_back(info);
    co_return verdict;
  }

  // Guards `before_calls` and `after_calls`, which hook calls on either worker thread append to.
  std::mutex mu;
  bool allow_connect = true;
  // Defaults to accepting, so a hook object rejects only when a test replaces this verdict.
  HandshakeVerdict verdict = HandshakeVerdict::accepted();
  std::vector<std::pair<EndpointId, std::string>> before_calls;
  std::vector<ConnectionInfo> after_calls;
};

TEST_F(EndpointTest, HandshakeProvesBothIdentitiesOverV4AndV6) {
  // Builds fresh endpoints for each address family. GTEST_SKIP on the second pass leaves the IPv4
  // pass's results standing and only ends the test.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    if (v6 && !has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    Endpoint server = must_bind();
    Endpoint client = must_bind();
    auto [c, s] = connect_pair(client, server, "lorquin/test/1", {}, v6);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Each side's `remote_id` must equal the other endpoint's public key, so both ends proved
    // their identities, not just the server.
    EXPECT_EQ(c->remote_id(), server.public_key());
    EXPECT_EQ(s->remote_id(), client.public_key());
    EXPECT_EQ(c->alpn(), "lorquin/test/1");
    EXPECT_EQ(s->alpn(), "lorquin/test/1");
    EXPECT_FALSE(c->is_incoming());
    EXPECT_TRUE(s->is_incoming());
    // Both endpoints close at the end of each pass, so the IPv6 pass starts from nothing left
    // over.
    run(client.close());
    run(server.close());
  }
}

TEST_F(EndpointTest, ClientRefusesServerWhoseKeyIsNotTheDialledId) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  Endpoint other = must_bind();
  PeerAddr wrong = addr_of(server);
  // The address still reaches `server`, but the id the client expects now belongs to `other`. The
  // handshake must fail on the client's key check, not on reachability.
  wrong.id = other.public_key();
  auto served = asio::co_spawn(io_, serve_one(server), asio::use_future);
  auto c = run(dial(client, wrong, "lorquin/test/1"));
  EXPECT_EQ(c.error(), Errc::kHandshakeFailed);
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  // The server's side of the same handshake fails too, so no connection exists on either end.
  EXPECT_FALSE(served.get().ok());
  for (auto* ep : {&client, &server, &other}) run(ep->close());
}

TEST_F(EndpointTest, ImpostorPresentingAnotherKeyFailsBothWays) {
  // The impostor presents the victim's public key but can only sign with its own key.
  Endpoint victim = must_bind();
  auto signer = SecretKey::generate();
  // The forged identity claims the victim's public key, while `signer`, a key the victim never
  // had, is what the impostor can actually sign with.
  auto forged = TlsIdentity::make_presenting(victim.public_key(), signer);
  ASSERT_TRUE(forged.ok());
  // Settings in the order key, ALPNs, hooks (none), sockets, relay URLs (none), an unset option
  // and default transport. Handing `*forged` to make_endpoint separately lets the endpoint present
  // an identity that does not match its own key.
  EndpointSettings s{std::move(signer), {"lorquin/test/1"}, nullptr, loopback_sockets(), {},
                     std::nullopt, {}};
  auto impostor = EndpointShell::make_endpoint(io_.get_executor(), std::move(s), *forged);
  ASSERT_TRUE(impostor.ok());
  Endpoint honest = must_bind();

  // As a server: a client dialling the victim's id reaches the impostor's address.
  PeerAddr to_impostor = addr_of(*impostor);
  // Points the dial at the impostor's socket while expecting the victim's id, which is what the
  // impostor claims to be.
  to_impostor.id = victim.public_key();
  auto served = asio::co_spawn(io_, serve_one(*impostor), asio::use_future);
  EXPECT_FALSE(run(dial(honest, to_impostor, "lorquin/test/1")).ok());
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(served.get().ok());

  // As a client: the honest server never learns the victim's id from it.
  auto [c, srv] = connect_pair(*impostor, honest, "lorquin/test/1");
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(srv.ok());
  for (auto* ep : {&victim, &*impostor, &honest}) run(ep->close());
}

TEST_F(EndpointTest, ServerPicksAlpnByItsOwnOrder) {
  // Each case gives the server's ALPN list in preference order, the client's first proposal, its
  // further proposals and the expected pick. For example, in row one the server lists b/1 before
  // a/1 and the client offers a/1 then b/1. The server's order wins, so b/1 is chosen. With no
  // overlap (row four) there is no pick.
  const struct {
    std::vector<std::string> server;
    std::string proposed;
    std::vector<std::string> further;
    std::optional<std::string> want;
  } kCases[] = {
      {{"lorquin/b/1", "lorquin/a/1"}, "lorquin/a/1", {"lorquin/b/1"}, "lorquin/b/1"},
      {{"lorquin/a/2", "lorquin/a/1"}, "lorquin/a/1", {"lorquin/a/2"}, "lorquin/a/2"},
      {{"lorquin/b/1", "lorquin/a/1"}, "lorquin/a/1", {}, "lorquin/a/1"},
      {{"lorquin/b/1"}, "lorquin/a/1", {"lorquin/c/1"}, std::nullopt},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.proposed);
    Options so;
    so.alpns = tc.server;
    // A fresh server per case, so each case runs with only its own ALPN list.
    Endpoint server = must_bind(so);
    Endpoint client = must_bind();
    auto [c, s] = connect_pair(client, server, tc.proposed, tc.further);
    if (tc.want) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(c->alpn(), *tc.want);
      EXPECT_EQ(s->alpn(), *tc.want);
    } else {
      // With no shared ALPN the server ends the attempt, which the client sees as a close by its
      // peer rather than a local failure.
      EXPECT_EQ(c.error(), Errc::kClosedByPeer);
      EXPECT_FALSE(s.ok());
    }
    run(client.close());
    run(server.close());
  }
}

TEST_F(EndpointTest, BeforeConnectRejectionIsItsOwnError) {
  auto hooks = std::make_shared<TestHooks>();
  hooks->allow_connect = false;
  Options co;
  co.hooks = hooks;
  Endpoint client = must_bind(co);
  Endpoint server = must_bind();
  // The hook refuses before any packet is sent, so connect itself returns the error instead of a
  // handshake to wait on.
  auto hs = run(client.connect(addr_of(server), "lorquin/test/1", {"lorquin/test/2"}));
  EXPECT_EQ(hs.error(), Errc::kRejectedBeforeConnect);
  // The hook ran once and saw the server's id and only the first ALPN, not the further proposal
  // "lorquin/test/2".
  ASSERT_EQ(hooks->before_calls.size(), 1u);
  EXPECT_EQ(hooks->before_calls[0].first, server.public_key());
  EXPECT_EQ(hooks->before_calls[0].second, "lorquin/test/1");
  // Any other connect failure is a different error.
  auto none = run(client.connect(PeerAddr{server.public_key(), std::nullopt, {}},
                                 "lorquin/test/1", {}));
  hooks->allow_connect = true;
  // With the hook allowing, a peer address with neither a relay nor direct addresses fails with
  // kNoUsableAddress. So a rejection is distinguishable from other connect failures.
  none = run(client.connect(PeerAddr{server.public_key(), std::nullopt, {}}, "lorquin/test/1", {}));
  EXPECT_EQ(none.error(), Errc::kNoUsableAddress);
  run(client.close());
  run(server.close());
}

TEST_F(EndpointTest, AfterHandshakeChecksSeeTheConnectionAndRejectWithCodeAndReason) {
  for (bool server_rejects : {true, false}) {
    SCOPED_TRACE(server_rejects ? "server rejects" : "client rejects");
    auto sh = std::make_shared<TestHooks>();
    auto ch = std::make_shared<TestHooks>();
    (server_rejects ? sh : ch)->verdict = HandshakeVerdict::rejected(8, "not_allowed");
    Options so, co;
    so.hooks = sh;
    co.hooks = ch;
    Endpoint server = must_bind(so);
    Endpoint client = must_bind(co);

    // The captureless lambda takes the endpoint by value, so the coroutine frame holds its own
    // copy after the temporary lambda is gone. On a failed handshake it returns the handshake's
    // close cause; otherwise it waits for the connection to close and returns that cause.
    auto served = asio::co_spawn(
        io_,
        [](Endpoint server)
            -> asio::awaitable<std::pair<Result<Connection>, std::optional<CloseCause>>> {
          auto in = co_await server.accept();
          auto hs = std::move(*in).accept();
          auto conn = co_await hs->wait();
          if (!conn) co_return std::pair{std::move(conn), hs->close_cause()};
          auto cause = co_await conn->closed();
          co_return std::pair{std::move(conn), std::optional<CloseCause>(cause)};
        }(server),
        asio::use_future);
    // Mirrors the server coroutine so both ends give the same pair shape, which lets the checks
    // below treat either end as the rejecter.
    auto dialled = run(
        [](Endpoint client, PeerAddr server)
            -> asio::awaitable<std::pair<Result<Connection>, std::optional<CloseCause>>> {
          auto hs = co_await client.connect(server, "lorquin/test/1", {});
          auto conn = co_await hs->wait();
          if (!conn) co_return std::pair{std::move(conn), hs->close_cause()};
          auto cause = co_await conn->closed();
          co_return std::pair{std::move(conn), std::optional<CloseCause>(cause)};
        }(client, addr_of(server)));
    ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
    auto served_result = served.get();
    // References into the two results, chosen by which side rejected, so one set of assertions
    // covers both cases.
    auto& rejecter = server_rejects ? served_result : dialled;
    auto& peer = server_rejects ? dialled : served_result;

    // The rejecting side reports kRejectedAfterHandshake, and records its close as its own local
    // close.
    EXPECT_EQ(rejecter.first.error(), Errc::kRejectedAfterHandshake);
    ASSERT_TRUE(rejecter.second);
    EXPECT_EQ(rejecter.second->kind, CloseCause::Kind::kLocalClose);
    // The peer learns the code and reason, whether its own handshake had finished or not.
    ASSERT_TRUE(peer.second);
    EXPECT_EQ(peer.second->kind, CloseCause::Kind::kPeerApplicationClose);
    EXPECT_EQ(peer.second->code, 8u);
    EXPECT_EQ(peer.second->reason, "not_allowed");

    // The server's hook runs exactly once in both cases, even when the client rejects. When the
    // server rejects, the test does not check whether the client's hook ran.
    ASSERT_EQ(sh->after_calls.size(), 1u);
    EXPECT_EQ(sh->after_calls[0].remote_id, client.public_key());
    EXPECT_EQ(sh->after_calls[0].alpn, "lorquin/test/1");
    if (!server_rejects) {
      ASSERT_EQ(ch->after_calls.size(), 1u);
      EXPECT_EQ(ch->after_calls[0].remote_id, server.public_key());
    }
    run(client.close());
    run(server.close());
  }
}

TEST_F(EndpointTest, RetryThenValidatedAttempt) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  auto served = asio::co_spawn(
      io_,
      [](Endpoint server) -> asio::awaitable<Result<Connection>> {
        auto first = co_await server.accept();
        // The first attempt has not proven its address, so retry() consumes it, sends a Retry and
        // gives nothing back.
        EXPECT_FALSE(first->is_validated());
        EXPECT_FALSE(std::move(*first).retry().has_value());  // Retry sent
        auto second = co_await server.accept();
        // The second attempt carries the Retry token, so it is validated. Calling retry() on it
        // returns the attempt instead of sending another Retry.
        EXPECT_TRUE(second->is_validated());
        // An attempt that answers a Retry is handed back.
        auto back = std::move(*second).retry();
        EXPECT_TRUE(back.has_value());
        // Makes the served future complete with an error rather than go on to accept an attempt
        // that is not there.
        if (!back) co_return Errc::kAbandoned;
        EXPECT_TRUE(back->is_validated());
        auto hs = std::move(*back).accept();
        co_return co_await hs->wait();
      }(server),
      asio::use_future);
  auto c = run(dial(client, addr_of(server), "lorquin/test/1"));
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  auto s = served.get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->remote_id(), client.public_key());
  run(client.close());
  run(server.close());
}

TEST_F(EndpointTest, RefusedOrDroppedAttemptIsConnectionRefused) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "refused");
    Endpoint server = must_bind();
    Endpoint client = must_bind();
    auto served = asio::co_spawn(
        io_,
        [](Endpoint server, bool drop) -> asio::awaitable<void> {
          auto in = co_await server.accept();
          // In the dropped case the attempt is just released when the coroutine ends. The client
          // must see the same close as for an explicit refuse.
          if (!drop) std::move(*in).refuse();
        }(server, drop),
        asio::use_future);
    auto hs = run(client.connect(addr_of(server), "lorquin/test/1", {}));
    ASSERT_TRUE(hs.ok());
    auto c = run(hs->wait());
    EXPECT_EQ(c.error(), Errc::kClosedByPeer);
    auto cause = hs->close_cause();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, CloseCause::Kind::kOther);
    // Refused and dropped attempts give the client the same cause: kind kOther with code 0x2.
    EXPECT_EQ(cause->code, 0x2u);
    // Waits for the server coroutine to finish, and rethrows anything it threw, before the
    // endpoints close.
    served.get();
    run(client.close());
    run(server.close());
  }
}

// A syntactically valid client Initial of `size` bytes with destination id `dcid`.
std::vector<std::uint8_t> fake_initial(std::size_t size, std::uint8_t dcid) {
  // Six header bytes, then an 8-byte destination id, a source-id length byte, 8 source-id bytes
  // and a zero token length make 24 bytes. That leaves `size - 26` bytes after the length field.
  // For size 1200, rest is 1174, giving the two-byte length 0x44 0x96; 0x40 marks the two-byte
  // varint form. The size must be at least 26 and rest below 16384.
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 8};  // long header, Initial, version 1
  for (int i = 0; i < 8; ++i) p.push_back(dcid);
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(0xaa);
  p.push_back(0);  // no token
  const std::size_t rest = size - p.size() - 2;  // two-byte length field
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<std::uint8_t>(rest & 0xff));
  // Pads with filler up to `size`, so the declared length covers exactly the bytes after the
  // length field.
  p.resize(size, 0x5a);
  return p;
}

TEST_F(EndpointTest, ScreensFirstPacketsBeforeMakingAttempts) {
  Endpoint server = must_bind();
  const udp::endpoint target = addr_of(server).direct.at(0);
  asio::io_context local;
  // Each sender binds its own ephemeral loopback port, so an attempt's remote address shows which
  // socket it came from.
  auto sender = [&] {
    udp::socket s(local, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s;
  };
  udp::socket short_sender = sender(), repeat_sender = sender(), last_sender = sender();
  // Dropped: under 1200 bytes. One attempt only: the same Initial twice.
  short_sender.send_to(asio::buffer(fake_initial(1199, 1)), target);
  repeat_sender.send_to(asio::buffer(fake_initial(1200, 2)), target);
  repeat_sender.send_to(asio::buffer(fake_initial(1250, 2)), target);
  last_sender.send_to(asio::buffer(fake_initial(1200, 3)), target);

  auto first = run(server.accept());
  auto second = run(server.accept());
  ASSERT_TRUE(first && second);
  // Attempts arrive in sending order: the repeated sender first, then the last sender, and nothing
  // from the short one.
  EXPECT_EQ(std::get<IpAddr>(first->remote_addr()), repeat_sender.local_endpoint());
  EXPECT_EQ(std::get<IpAddr>(second->remote_addr()), last_sender.local_endpoint());
  // Refusing both leaves no attempt pending when the server closes.
  std::move(*first).refuse();
  std::move(*second).refuse();
  run(server.close());
}

TEST_F(EndpointTest, ServerSendsAtMostThreeTimesWhatItReceivedBeforeValidation) {
  // A relay in the middle hands the client's first datagram to the server once and keeps
  // everything the server answers, so the server never hears from the client again.
  Options so;
  // A short idle timeout makes the starved server give up well inside kDeadline, so `served`
  // completes.
  so.transport.idle_timeout = 1500ms;
  Endpoint server = must_bind(so);
  Endpoint client = must_bind();
  asio::io_context local;
  udp::socket middle(local, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Sends the client's Initial to `middle` instead of the server; the server then sees `middle` as
  // the client and answers there.
  PeerAddr via_middle{server.public_key(), std::nullopt, {middle.local_endpoint()}};

  auto served = asio::co_spawn(io_, serve_one(server), asio::use_future);
  auto hs = run(client.connect(via_middle, "lorquin/test/1", {}));
  ASSERT_TRUE(hs.ok());
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  const std::size_t received = middle.receive_from(asio::buffer(buf), from);
  // A client Initial is padded to at least 1200 bytes. `received` is the one datagram the server
  // ever gets, and so the base for the threefold limit.
  ASSERT_GE(received, 1200u);
  middle.send_to(asio::buffer(buf.data(), received), addr_of(server).direct.at(0));
  // The server gives up at its idle timeout; then count what it sent.
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(served.get().ok());
  // Non-blocking makes the drain loop end with a would-block error once every queued datagram has
  // been read.
  middle.non_blocking(true);
  std::size_t sent_back = 0;
  std::error_code ec;
  for (;;) {
    const std::size_t n = middle.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    // Datagrams from the client's own socket are retransmissions of its Initial. Only what came
    // from elsewhere, the server, counts as sent back.
    if (from != client.local_addrs().at(0)) sent_back += n;
  }
  EXPECT_GT(sent_back, 0u);
  EXPECT_LE(sent_back, 3 * received);
  // Overwrites `hs` with an error value, releasing the test's handle on the unfinished attempt
  // before the endpoints close.
  hs = Errc::kAbandoned;
  run(client.close());
  run(server.close());
}

// The idle-timeout cause, and keep-alive, are checked in virtual time (sim_test.cpp).
TEST_F(EndpointTest, PeerSeesTheApplicationCloseWithItsCodeAndReason) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  auto [c, s] = connect_pair(client, server, "lorquin/test/1");
  ASSERT_TRUE(c.ok() && s.ok());
  // The local end reports kLocalClose and the peer kPeerApplicationClose, and both carry the same
  // code 42 and reason "bye".
  c->close(42, "bye");
  EXPECT_EQ(run(s->closed()), (CloseCause{CloseCause::Kind::kPeerApplicationClose, 42, "bye"}));
  EXPECT_EQ(run(c->closed()), (CloseCause{CloseCause::Kind::kLocalClose, 42, "bye"}));
  run(client.close());
  run(server.close());
}

TEST_F(EndpointTest, ConnectionShowsItsPathAndItsPathWatchEndsWithIt) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  auto [c, s] = connect_pair(client, server, "lorquin/test/1");
  ASSERT_TRUE(c.ok() && s.ok());
  const PathSnapshot snap = c->paths();
  ASSERT_EQ(snap.paths.size(), 1u);
  ASSERT_TRUE(snap.selected);
  EXPECT_EQ(snap.paths[0].id, *snap.selected);
  // The client's single path leads to the server's first direct address, and the server's first
  // path leads back to the client's.
  EXPECT_EQ(std::get<IpAddr>(snap.paths[0].remote), addr_of(server).direct.at(0));
  EXPECT_EQ(std::get<IpAddr>(s->paths().paths.at(0).remote), addr_of(client).direct.at(0));

  // The watch does not keep the connection: dropping the handles closes it, ending the watch.
  PathWatch watch = c->watch_paths();
  // Replacing the only Connection handle with an error drops it; the watch taken before this must
  // then end.
  c = Errc::kAbandoned;
  EXPECT_FALSE(run(watch.next()).has_value());
  EXPECT_EQ(run(s->closed()).kind, CloseCause::Kind::kPeerApplicationClose);
  // Once ended, the watch keeps returning nothing rather than blocking.
  EXPECT_FALSE(run(watch.next()).has_value());
  run(client.close());
  run(server.close());
}

TEST_F(EndpointTest, ConnectTriesEveryAddressAndKeepsTheOneThatAnswers) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  asio::io_context local;
  udp::socket silent(local, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  PeerAddr peer = addr_of(server);
  // The direct list becomes silent, server, silent. The silent socket is bound but never read, so
  // only the server can answer.
  peer.direct.insert(peer.direct.begin(), silent.local_endpoint());
  peer.direct.push_back(silent.local_endpoint());  // duplicates collapse
  auto served = asio::co_spawn(io_, serve_one(server), asio::use_future);
  auto c = run(dial(client, peer, "lorquin/test/1"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(served.get().ok());
  const PathSnapshot snap = c->paths();
  // One path, not three, shows the non-answering addresses were dropped rather than kept alongside
  // the working one.
  ASSERT_EQ(snap.paths.size(), 1u);  // only the address that answered
  ASSERT_TRUE(snap.selected);
  EXPECT_EQ(snap.paths[0].id, *snap.selected);
  EXPECT_EQ(std::get<IpAddr>(snap.paths[0].remote), addr_of(server).direct.at(0));
  run(client.close());
  run(server.close());
}

TEST_F(EndpointTest, WaitsRacedAgainstADeadlineEndAtTheDeadline) {
  // Nobody answers at `silent`, so the handshake never completes; the deadline must win and
  // the abandoned handshake must not hold up the endpoint's close.
  Endpoint client = must_bind();
  asio::io_context local;
  udp::socket silent(local, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Endpoint other = must_bind();
  PeerAddr peer{other.public_key(), std::nullopt, {silent.local_endpoint()}};
  auto raced = [](Endpoint ep, PeerAddr to) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto hs = co_await ep.connect(std::move(to), "lorquin/test/1", {});
    // 99 marks a connect that failed outright, which cannot be mistaken for the index-based
    // results below.
    if (!hs) co_return 99;
    asio::steady_timer deadline(co_await asio::this_coro::executor, 100ms);
    // The || operator returns a variant whose index names the winner, 0 for the handshake and 1
    // for the timer, and cancels the loser.
    auto first = co_await (hs->wait() || deadline.async_wait(asio::use_awaitable));
    // A pending accept is cancelled the same way.
    asio::steady_timer second(co_await asio::this_coro::executor, 50ms);
    auto accepted = co_await (ep.accept() || second.async_wait(asio::use_awaitable));
    co_return first.index() * 10 + accepted.index();
  };
  // Expecting 11: the deadline beat the handshake (index 1) and the 50 ms timer beat the accept
  // (index 1), giving 1 × 10 + 1.
  EXPECT_EQ(run(raced(client, peer)), 11u);
  run(client.close());
  run(other.close());
}

TEST_F(EndpointTest, UsableFromAnotherIoContextsThread) {
  // Like the sidecar's main thread: its own io_context drives connect, accept and close.
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  asio::io_context main_ctx;
  // The work guard keeps main_ctx.run() from returning while no work is queued. Resetting it below
  // lets the thread finish so join() can return.
  auto guard = asio::make_work_guard(main_ctx);
  std::thread main_thread([&main_ctx] { main_ctx.run(); });
  auto served = asio::co_spawn(main_ctx, serve_one(server), asio::use_future);
  auto dialled = asio::co_spawn(main_ctx, dial(client, addr_of(server), "lorquin/test/1"),
                                asio::use_future);
  ASSERT_EQ(dialled.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  auto c = dialled.get();
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(served.get().ok());
  // The server closes from main_ctx's thread; its client's connection still sees a peer
  // application close.
  auto closed = asio::co_spawn(main_ctx, server.close(), asio::use_future);
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(run(c->closed()).kind, CloseCause::Kind::kPeerApplicationClose);
  guard.reset();
  main_thread.join();
  run(client.close());
}

TEST_F(EndpointTest, EndpointCloseClosesConnectionsAndEndsAcceptAndWatch) {
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  auto [c, s] = connect_pair(client, server, "lorquin/test/1");
  ASSERT_TRUE(c.ok() && s.ok());
  AddressWatch watch = server.watch_addr();
  // A new address watch starts with the current addresses, one per bound socket.
  EXPECT_EQ(watch.get().size(), server.local_addrs().size());
  auto pending_accept = asio::co_spawn(io_, server.accept(), asio::use_future);
  auto pending_watch = asio::co_spawn(io_, watch.next(), asio::use_future);

  run(server.close());
  // Endpoint close closes its connections with code 0 and reason "normal"; the peer sees it as an
  // application close.
  EXPECT_EQ(run(c->closed()), (CloseCause{CloseCause::Kind::kPeerApplicationClose, 0, "normal"}));
  EXPECT_EQ(run(s->closed()), (CloseCause{CloseCause::Kind::kLocalClose, 0, "normal"}));
  ASSERT_EQ(pending_accept.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(pending_accept.get().has_value());
  ASSERT_EQ(pending_watch.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(pending_watch.get().has_value());
  // Every later wait ends at once, and nothing new starts.
  EXPECT_FALSE(run(server.accept()).has_value());
  EXPECT_FALSE(run(watch.next()).has_value());
  EXPECT_EQ(run(server.connect(addr_of(client), "lorquin/test/1", {})).error(),
            Errc::kEndpointClosed);
  run(server.close());  // a second close completes too
  run(client.close());
}

TEST_F(EndpointTest, RequiredSocketFailureFailsBindOptionalDoesNot) {
  asio::io_context local;
  // `taken` stays open for the whole test, so `busy` stays occupied while bind tries it.
  udp::socket taken(local, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint busy = taken.local_endpoint();
  const udp::endpoint free_v4(asio::ip::address_v4::loopback(), 0);

  Options required;
  // Each entry pairs an address with a required flag. A required socket that cannot bind fails the
  // whole bind with kBindFailed.
  required.sockets = {{busy, true}, {free_v4, false}};
  EXPECT_EQ(bind(required).error(), Errc::kBindFailed);

  Options optional;
  // An optional socket that cannot bind is skipped. The endpoint keeps only the free one, whose
  // port 0 the system replaces with a real port.
  optional.sockets = {{busy, false}, {free_v4, true}};
  auto ep = bind(optional);
  ASSERT_TRUE(ep.ok());
  const auto addrs = ep->local_addrs();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_NE(addrs[0].port(), 0);
  EXPECT_NE(addrs[0], busy);
  run(ep->close());
}

}  // namespace
}  // namespace mesh
