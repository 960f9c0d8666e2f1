// The relay server against hand-driven clients: the upgrade, the proof of key and its failures
// (wrong signature, a replayed proof, too late), forwarding and the destination-gone notice,
// and abuse that must leave the server serving others with bounded memory (oversize frames, a
// slow reader, a flood, idle and surplus connections).
#include "relay_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/connect.hpp>

#include "relay/relay_frame.h"
#include "relay/tls_stream.h"
#include "relay_fixture.h"

namespace relay_server {
namespace {

using mesh::EndpointId;
using mesh::SecretKey;
using mesh::relay::CloseReason;
using mesh::relay::FrameType;
using mesh::testing::TestRelay;
namespace wire = mesh::relay;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct OwnedFrame {
  FrameType type;
  std::vector<std::uint8_t> body;
};

// A client speaking the protocol by hand.
class RawClient {
 public:
  // TCP from `source`, TLS (trusting SSL_CERT_FILE) and the upgrade; the challenge is read.
  static asio::awaitable<std::unique_ptr<RawClient>> open(
      std::uint16_t port, asio::ip::address_v4 source = asio::ip::address_v4::loopback()) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex, asio::ip::tcp::endpoint(source, 0));
    auto [ec] = co_await sock.async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), as_tuple);
    if (ec) co_return nullptr;
    auto c = std::make_unique<RawClient>();
    c->creds_ = wire::client_credentials().value();  // the session refers to them
    auto session = wire::client_session(c->creds_.get(), "127.0.0.1");
    c->stream_ =
        std::make_unique<wire::TlsStream>(std::move(sock), std::move(*session), "127.0.0.1");
    if (co_await c->stream_->handshake()) co_return nullptr;
    if (co_await c->write_text(wire::upgrade_request("/", "127.0.0.1"))) co_return nullptr;
    for (;;) {
      if (!co_await c->read_more()) co_return nullptr;
      const auto h = wire::parse_upgrade_response(
          std::string_view(reinterpret_cast<const char*>(c->in_.data()), c->in_.size()));
      if (h.status == wire::Head::Status::kBad) co_return nullptr;
      if (h.status == wire::Head::Status::kDone) {
        c->in_.erase(c->in_.begin(), c->in_.begin() + static_cast<std::ptrdiff_t>(h.size));
        break;
      }
    }
    auto f = co_await c->read_frame();
    if (!f || f->type != FrameType::kChallenge) co_return nullptr;
    std::copy(f->body.begin(), f->body.end(), c->challenge_.begin());
    co_return c;
  }

  // The proof frame for `key`, signed by `signer`.
  std::vector<std::uint8_t> proof(const SecretKey& key, const SecretKey& signer) const {
    const auto exporter = wire::auth_exporter(stream_->session());
    const auto sig = signer.sign(wire::auth_message(*exporter, challenge_));
    std::vector<std::uint8_t> f;
    wire::append_frame(f, FrameType::kAuth, key.public_key().bytes(), sig);
    return f;
  }

  // Proves `key`; true when the server accepted.
  asio::awaitable<bool> authenticate(const SecretKey& key) {
    if (co_await write(proof(key, key))) co_return false;
    auto f = co_await read_frame();
    co_return f && f->type == FrameType::kAccepted;
  }

  asio::awaitable<std::error_code> write(std::vector<std::uint8_t> bytes) {
    co_return co_await stream_->write_all(bytes);
  }
  asio::awaitable<std::error_code> send_to(const EndpointId& to, std::vector<std::uint8_t> p) {
    std::vector<std::uint8_t> f;
    wire::append_frame(f, FrameType::kSend, to.bytes(), p);
    co_return co_await write(std::move(f));
  }

  // The next frame; none at the end or on a malformed frame.
  asio::awaitable<std::optional<OwnedFrame>> read_frame() {
    for (;;) {
      const auto d = wire::decode_frame(in_);
      if (d.status == wire::Decoded::Status::kBad) co_return std::nullopt;
      if (d.status == wire::Decoded::Status::kFrame) {
        OwnedFrame f{d.frame.type, {d.frame.body.begin(), d.frame.body.end()}};
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(d.size));
        co_return f;
      }
      if (!co_await read_more()) co_return std::nullopt;
    }
  }

  // The next frame other than pings and pongs.
  asio::awaitable<std::optional<OwnedFrame>> read_data_frame() {
    for (;;) {
      auto f = co_await read_frame();
      if (!f || (f->type != FrameType::kPing && f->type != FrameType::kPong)) co_return f;
    }
  }

 private:
  asio::awaitable<std::error_code> write_text(std::string s) {
    co_return co_await stream_->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  asio::awaitable<bool> read_more() {
    const std::size_t old = in_.size();
    in_.resize(old + 16384);
    auto n = co_await stream_->read_some(std::span(in_).subspan(old));
    in_.resize(old + (n ? *n : 0));
    co_return n.ok();
  }

  wire::TlsCredentials creds_;
  std::unique_ptr<wire::TlsStream> stream_;
  std::vector<std::uint8_t> in_;
  std::array<std::uint8_t, wire::kChallengeSize> challenge_{};
};

class RelayServerTest : public mesh::testing::RelayTest {
 protected:
  std::unique_ptr<RawClient> open(const TestRelay& r,
                                  asio::ip::address_v4 source = asio::ip::address_v4::loopback()) {
    auto c = run(RawClient::open(r.port(), source));
    EXPECT_NE(c, nullptr);
    if (!c) std::abort();
    return c;
  }
  std::unique_ptr<RawClient> open_authed(
      const TestRelay& r, const SecretKey& key,
      asio::ip::address_v4 source = asio::ip::address_v4::loopback()) {
    auto c = open(r, source);
    EXPECT_TRUE(run(c->authenticate(key)));
    return c;
  }
  template <typename Ready>
  void wait_stats(const TestRelay& r, Ready ready) {
    run(r.server().wait_stats(ready));
  }
  // A datagram from `a` reaches `b`, which is proof that the server still forwards.
  void expect_forwarding(RawClient& a, const SecretKey& a_key, RawClient& b,
                         const SecretKey& b_key) {
    const std::vector<std::uint8_t> payload{1, 2, 3, 4};
    EXPECT_FALSE(run(a.send_to(b_key.public_key(), payload)));
    auto f = run(b.read_data_frame());
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->type, FrameType::kRecv);
    EXPECT_TRUE(std::equal(f->body.begin(), f->body.begin() + 32,
                           a_key.public_key().bytes().begin()));
    EXPECT_EQ(std::vector<std::uint8_t>(f->body.begin() + 32, f->body.end()), payload);
  }
  // Two new clients authenticate and reach each other.
  void expect_serving_newcomers(const TestRelay& relay) {
    auto ka = SecretKey::generate();
    auto kb = SecretKey::generate();
    auto a = open_authed(relay, ka);
    auto b = open_authed(relay, kb);
    expect_forwarding(*a, ka, *b, kb);
  }
  // A TCP connection from `source` that never starts TLS.
  asio::ip::tcp::socket plain_tcp(const TestRelay& r, asio::ip::address_v4 source) {
    asio::ip::tcp::socket s(io_, asio::ip::tcp::endpoint(source, 0));
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), r.port()));
    return s;
  }
  static bool is_closing(const std::optional<OwnedFrame>& f, CloseReason why) {
    return f && f->type == FrameType::kClosing && f->body.size() == 1 &&
           f->body[0] == static_cast<std::uint8_t>(why);
  }
};

TEST_F(RelayServerTest, ForwardsBetweenAuthenticatedClientsAndReportsAbsentOnes) {
  TestRelay relay(pki_);
  auto ka = SecretKey::generate();
  auto kb = SecretKey::generate();
  auto a = open_authed(relay, ka);
  auto b = open_authed(relay, kb);
  expect_forwarding(*a, ka, *b, kb);
  expect_forwarding(*b, kb, *a, ka);

  // An id nobody holds, and 32 bytes that are no key at all (y above the field's prime).
  const auto absent = SecretKey::generate().public_key();
  std::array<std::uint8_t, 32> not_a_key;
  not_a_key.fill(0xff);
  for (const auto& to : {absent.bytes(), not_a_key}) {
    std::vector<std::uint8_t> send;
    wire::append_frame(send, FrameType::kSend, to, std::vector<std::uint8_t>{9});
    EXPECT_FALSE(run(a->write(send)));
    auto f = run(a->read_data_frame());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, FrameType::kPeerGone);
    EXPECT_TRUE(std::equal(f->body.begin(), f->body.end(), to.begin()));
  }
}

// Clients on different threads' loops; datagrams in bursts whose frames records cut anywhere,
// and a send in the same write as the proof of key. Every datagram arrives, whole and in order.
TEST_F(RelayServerTest, ForwardsBurstsInOrderBetweenClientsOnDifferentLoops) {
  TestRelay relay(pki_, {}, 0, 3);
  std::vector<SecretKey> keys;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(SecretKey::generate());
    clients.push_back(open_authed(relay, keys.back()));
  }
  // A client whose first sends come in the record of its proof: the server reads more of that
  // record than the proof while it waits for it, and the rest later.
  keys.push_back(SecretKey::generate());
  clients.push_back(open(relay));
  {
    const std::vector<std::uint8_t> small{7, 7, 7}, large(wire::kMaxPayload, 8);
    auto bytes = clients.back()->proof(keys.back(), keys.back());
    wire::append_frame(bytes, FrameType::kSend, keys[0].public_key().bytes(), small);
    wire::append_frame(bytes, FrameType::kSend, keys[0].public_key().bytes(), large);
    EXPECT_FALSE(run(clients.back()->write(std::move(bytes))));
    auto accepted = run(clients.back()->read_frame());
    ASSERT_TRUE(accepted && accepted->type == FrameType::kAccepted);
    for (const auto& sent : {small, large}) {
      auto f = run(clients[0]->read_data_frame());
      ASSERT_TRUE(f && f->type == FrameType::kRecv);
      EXPECT_EQ(std::vector<std::uint8_t>(f->body.begin() + 32, f->body.end()), sent);
    }
  }
  // Each client sends a burst to the next in one write: sizes vary, so the frames straddle the
  // sender's records at every kind of offset (inside a header, inside a body).
  auto payload = [](std::size_t from, std::size_t i) {
    std::vector<std::uint8_t> p(1 + (i * 131 + from * 17) % wire::kMaxPayload);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i + j + from);
    return p;
  };
  constexpr std::size_t kBurst = 150;
  for (std::size_t from = 0; from < clients.size(); ++from) {
    const std::size_t to = (from + 1) % clients.size();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < kBurst; ++i) {
      wire::append_frame(bytes, FrameType::kSend, keys[to].public_key().bytes(), payload(from, i));
    }
    EXPECT_FALSE(run(clients[from]->write(std::move(bytes))));
  }
  for (std::size_t to = 0; to < clients.size(); ++to) {
    const std::size_t from = (to + clients.size() - 1) % clients.size();
    SCOPED_TRACE(::testing::Message() << from << "->" << to);
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto f = run(clients[to]->read_data_frame());
      ASSERT_TRUE(f && f->type == FrameType::kRecv) << i;
      ASSERT_TRUE(std::equal(f->body.begin(), f->body.begin() + 32,
                             keys[from].public_key().bytes().begin()));
      ASSERT_EQ(std::vector<std::uint8_t>(f->body.begin() + 32, f->body.end()), payload(from, i))
          << i;
    }
  }
  EXPECT_EQ(relay.server().stats().dropped_full, 0u);
}

TEST_F(RelayServerTest, RefusesWrongAndReplayedProofsAndServesOthers) {
  TestRelay relay(pki_);
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();

  // Signed by another key than the one presented.
  auto wrong = open(relay);
  EXPECT_FALSE(run(wrong->write(wrong->proof(key, other))));
  EXPECT_TRUE(is_closing(run(wrong->read_frame()), CloseReason::kAuthFailed));

  // A proof that was good on one connection, sent again on another.
  auto first = open(relay);
  auto recorded = first->proof(key, key);
  auto replay = open(relay);
  EXPECT_FALSE(run(replay->write(recorded)));
  EXPECT_TRUE(is_closing(run(replay->read_frame()), CloseReason::kAuthFailed));
  wait_stats(relay, [](const ServerStats& s) { return s.auth_failed >= 2; });
  EXPECT_EQ(relay.server().stats().authenticated, 0u);

  // The proof still works where it was made, and the server forwards.
  EXPECT_FALSE(run(first->write(recorded)));
  auto f = run(first->read_frame());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->type, FrameType::kAccepted);
  auto b = open_authed(relay, other);
  expect_forwarding(*first, key, *b, other);
}

TEST_F(RelayServerTest, OversizeFrameClosesOnlyItsConnection) {
  TestRelay relay(pki_);
  auto ka = SecretKey::generate();
  auto kb = SecretKey::generate();
  auto kc = SecretKey::generate();
  auto a = open_authed(relay, ka);
  auto b = open_authed(relay, kb);
  auto c = open_authed(relay, kc);
  // A header announcing one byte more than any frame may have; no body needs to follow.
  const std::uint32_t n = wire::kMaxBody + 1;
  EXPECT_FALSE(run(c->write({static_cast<std::uint8_t>(FrameType::kSend),
                             static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)})));
  EXPECT_TRUE(is_closing(run(c->read_data_frame()), CloseReason::kProtocol));
  wait_stats(relay, [](const ServerStats& s) { return s.bad_frames == 1 && s.clients == 2; });
  expect_forwarding(*a, ka, *b, kb);
}

TEST_F(RelayServerTest, SlowReaderLosesDatagramsInsteadOfGrowingTheQueue) {
  ServerSettings settings;
  settings.queue_bytes = 64 * 1024;
  settings.rate_bytes_per_second = 0;
  TestRelay relay(pki_, settings);
  auto ks = SecretKey::generate();
  auto kslow = SecretKey::generate();
  auto sender = open_authed(relay, ks);
  auto slow = open_authed(relay, kslow);  // never reads again
  const std::vector<std::uint8_t> payload(1200, 7);
  // Far more than the queue and the socket buffers between the server and the slow reader.
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 1000; ++i) wire::append_frame(burst, FrameType::kSend, kslow.public_key().bytes(), payload);
  for (int round = 0; round < 40; ++round) EXPECT_FALSE(run(sender->write(burst)));
  wait_stats(relay, [](const ServerStats& s) { return s.dropped_full > 0; });
  EXPECT_LE(relay.server().stats().queued_bytes, 2 * settings.queue_bytes);
  expect_serving_newcomers(relay);
}

// 200 datagrams of 1200 bytes, or of one byte: far below the burst in bytes, but each frame
// costs the server as much as a larger one.
TEST_F(RelayServerTest, FloodIsPacedByTheRateLimitEvenInTinyFrames) {
  // A rate at which the flood's excess takes half a second or more: far longer than anything
  // between the server's refill and its check.
  ServerSettings settings;
  settings.rate_bytes_per_second = 256 * 1024;
  settings.rate_burst_bytes = 64 * 1024;
  constexpr int kFrames = 200;
  for (const std::size_t payload_bytes : {std::size_t{1200}, std::size_t{1}}) {
    SCOPED_TRACE(payload_bytes);
    TestRelay relay(pki_, settings);
    auto flooder = open_authed(relay, SecretKey::generate());
    const auto nobody = SecretKey::generate().public_key();
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kFrames; ++i) {
      wire::append_frame(burst, FrameType::kSend, nobody.bytes(),
                         std::vector<std::uint8_t>(payload_bytes, 1));
    }
    EXPECT_FALSE(run(flooder->write(burst)));
    wait_stats(relay, [](const ServerStats& s) { return s.peer_gone == kFrames; });
    // The reading after those frames waits for the limit: the pong comes after that wait.
    std::vector<std::uint8_t> ping;
    wire::append_frame(ping, FrameType::kPing, std::array<std::uint8_t, 8>{});
    EXPECT_FALSE(run(flooder->write(ping)));
    for (;;) {
      auto f = run(flooder->read_frame());
      ASSERT_TRUE(f);
      if (f->type == FrameType::kPong) break;
    }
    EXPECT_GE(relay.server().stats().rate_waits, 1u);
    expect_serving_newcomers(relay);
  }
}

TEST_F(RelayServerTest, DropsSilentUnauthenticatedAndIdleConnections) {
  ServerSettings settings;
  settings.auth_timeout = std::chrono::milliseconds(200);
  settings.idle_timeout = std::chrono::milliseconds(300);
  TestRelay relay(pki_, settings);
  // A TCP connection that never starts TLS.
  asio::ip::tcp::socket silent(io_);
  silent.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
  // An upgraded connection that never proves its key.
  auto unproven = open(relay);
  wait_stats(relay, [](const ServerStats& s) { return s.auth_failed == 2 && s.clients == 0; });

  auto idle = open_authed(relay, SecretKey::generate());
  EXPECT_TRUE(is_closing(run(idle->read_data_frame()), CloseReason::kIdle));
  wait_stats(relay, [](const ServerStats& s) { return s.idle_closed == 1 && s.clients == 0; });
}

TEST_F(RelayServerTest, RefusesConnectionsBeyondTheClientLimit) {
  ServerSettings settings;
  settings.max_clients = 2;
  TestRelay relay(pki_, settings);
  auto ka = SecretKey::generate();
  auto kb = SecretKey::generate();
  auto a = open_authed(relay, ka);
  auto b = open_authed(relay, kb);
  EXPECT_EQ(run(RawClient::open(relay.port())), nullptr);
  EXPECT_EQ(relay.server().stats().refused_full, 1u);
  expect_forwarding(*a, ka, *b, kb);
}

TEST_F(RelayServerTest, BoundsUnauthenticatedConnectionsPerSourceAddress) {
  ServerSettings settings;
  settings.max_unauthenticated_per_address = 2;
  TestRelay relay(pki_, settings);
  const auto busy = asio::ip::make_address_v4("127.0.0.2");
  const auto other = asio::ip::make_address_v4("127.0.0.3");
  auto silent = plain_tcp(relay, busy);
  auto unproven = open(relay, busy);

  // A third from that address is closed at once; another address is served.
  auto third = plain_tcp(relay, busy);
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  EXPECT_EQ(third.read_some(asio::buffer(byte), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(relay.server().stats().refused_source, 1u);
  auto ka = SecretKey::generate();
  auto a = open_authed(relay, ka, other);

  // A proof of key, like the end of a connection, gives its place back.
  auto kb = SecretKey::generate();
  EXPECT_TRUE(run(unproven->authenticate(kb)));
  auto again = open(relay, busy);
  silent.close();
  wait_stats(relay, [](const ServerStats& s) { return s.clients == 3; });
  auto kc = SecretKey::generate();
  auto c = open_authed(relay, kc, busy);
  expect_forwarding(*unproven, kb, *a, ka);
  EXPECT_EQ(relay.server().stats().refused_source, 1u);
}

// Holds the process's soft descriptor limit at its lowest free descriptor, so that no new
// descriptor can be made, until release() or the end of its scope.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = old_;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoNewDescriptors() { release(); }
  void release() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old_), 0); }

 private:
  rlimit old_{};
};

TEST_F(RelayServerTest, PausesAcceptingWhileOutOfDescriptorsAndThenAcceptsAgain) {
#ifdef LORQUIN_RELAY_TEST_UBSAN
  GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
  TestRelay relay(pki_);
  asio::ip::tcp::socket waiting(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  {
    NoNewDescriptors limit;
    // The connection completes in the listener's backlog, where the server cannot take it.
    waiting.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
    // Retrying at once would fail a thousand times long before the third pause.
    wait_stats(relay, [](const ServerStats& s) {
      return s.accept_paused >= 3 || s.accept_failed >= 1000;
    });
    const auto s = relay.server().stats();
    EXPECT_GE(s.accept_paused, 3u);
    EXPECT_LE(s.accept_failed, s.accept_paused + 1);  // every failure is followed by a pause
    EXPECT_EQ(s.accepted, 0u);
  }
  wait_stats(relay, [](const ServerStats& s) { return s.accepted == 1 && s.clients == 1; });
  expect_serving_newcomers(relay);
}

// The accept loop holds the server from its spawning: the handle may go before the loop has run
// at all.
TEST_F(RelayServerTest, ServerOutlivesItsHandleDroppedBeforeItsLoopRuns) {
  asio::io_context io;
  {
    ServerSettings settings;
    settings.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    settings.cert_file = pki_.cert_file();
    settings.key_file = pki_.key_file();
    auto server = Server::start(io.get_executor(), settings, nullptr);
    ASSERT_TRUE(server) << server.error().message();
  }
  io.poll();  // the loop starts and waits for a connection; the io_context's end ends it
}

TEST_F(RelayServerTest, SecondConnectionWithTheSameKeyReplacesTheFirst) {
  TestRelay relay(pki_);
  auto key = SecretKey::generate();
  auto kb = SecretKey::generate();
  auto old = open_authed(relay, key);
  auto now = open_authed(relay, key);
  EXPECT_TRUE(is_closing(run(old->read_data_frame()), CloseReason::kReplaced));
  auto b = open_authed(relay, kb);
  expect_forwarding(*b, kb, *now, key);
}

}  // namespace
}  // namespace relay_server
