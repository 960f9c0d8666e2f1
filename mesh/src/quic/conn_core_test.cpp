// Two connection cores, a client and a server, wired back to back in one thread: each side's
// outbox is handed to the other, and time is a number the test advances. No sockets, no asio.
#include "quic/conn_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mesh {
namespace {

using namespace std::chrono_literals;

constexpr ngtcp2_tstamp kStart = 1 * NGTCP2_SECONDS;
// Steps (deliveries or timer firings) any one case may take; more means it is stuck.
constexpr int kMaxSteps = 100000;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

ngtcp2_path path_between(const sockaddr_in& local, const sockaddr_in& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_in*>(&local));
  p.local.addrlen = sizeof local;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_in*>(&remote));
  p.remote.addrlen = sizeof remote;
  return p;
}

// One side: the core and what a shell would see of it.
class Side : public ConnHost {
 public:
  Side(bool is_server, const SecretKey& key, TransportSettings transport, std::size_t packet)
      : max_packet(packet) {
    auto identity = TlsIdentity::make(key);
    EXPECT_TRUE(identity);
    ConnCore::Config config{is_server, transport, identity.value(), {}};
    config.reset_secret.fill(is_server ? 1 : 2);
    core = std::make_unique<ConnCore>(*this, std::move(config));
    core->set_max_packet(max_packet);
  }

  // Moves what the core wrote into `sent`. Called after each input, as the shell does.
  void collect() {
    drain(core->outbox());
    core->sent();
  }

  std::mutex& mutex() override { return mu; }
  void notify_locked() override {}
  void add_route(const std::string& cid) override { routes.insert(cid); }
  void remove_route(const std::string& cid) override { routes.erase(cid); }
  void drain(const Outbox& outbox) override {
    for (const auto& b : outbox.batches()) {
      // What one send with segmentation offload can carry.
      EXPECT_EQ(b.path, 0u);
      EXPECT_LE(b.bytes, Outbox::kMaxBatchBytes);
      EXPECT_LE(b.segment, max_packet);
      largest = std::max(largest, b.segment);
      EXPECT_LE((b.bytes + b.segment - 1) / b.segment, Outbox::kMaxSegments);
      const auto bytes = outbox.bytes(b);
      for (std::size_t off = 0; off < bytes.size(); off += b.segment) {
        const auto d = bytes.subspan(off, std::min(b.segment, bytes.size() - off));
        sent.emplace_back(d.begin(), d.end());
      }
    }
  }
  std::optional<HandshakeVerdict> check(ConnectionInfo info) override {
    checked = std::move(info);
    return HandshakeVerdict::accepted();
  }
  void establish() override { established = true; }
  void settle(CloseCause c, std::error_code f) override {
    if (!cause) cause = std::move(c);
    if (!established && !failure) failure = f ? f : make_error_code(Errc::kAbandoned);
  }
  void incoming(std::shared_ptr<StreamState> stream) override {
    incoming_streams.push_back(std::move(stream));
  }
  void gone() override { is_gone = true; }

  const std::size_t max_packet;
  std::size_t largest = 0;  // the largest datagram sent
  std::unique_ptr<ConnCore> core;
  std::mutex mu;
  std::set<std::string> routes;
  std::vector<std::vector<std::uint8_t>> sent;  // datagrams not yet delivered, oldest first
  std::optional<ConnectionInfo> checked;
  bool established = false;
  std::error_code failure;
  std::optional<CloseCause> cause;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  bool is_gone = false;
};

class ConnCoreTest : public ::testing::Test {
 protected:
  // Makes both sides and starts the client, which offers `offered`; the server picks from
  // `accepted` once the client's first datagram reaches it; with `relayed`, as an attempt a
  // relay reported from that id.
  void start(TransportSettings transport, std::vector<std::string> offered,
             std::vector<std::string> accepted,
             std::optional<EndpointId> relayed = std::nullopt,
             std::size_t max_packet = kMaxPacket) {
    client_ = std::make_unique<Side>(false, client_key_, transport, max_packet);
    server_ = std::make_unique<Side>(true, server_key_, transport, max_packet);
    server_alpns_ = std::move(accepted);
    client_->core->start_client(server_key_.public_key(),
                                path_between(client_addr_, server_addr_), std::move(offered),
                                now_);
    client_->collect();
    ASSERT_FALSE(client_->sent.empty());
    const auto& first = client_->sent.front();
    auto screened = screen_initial(first, reinterpret_cast<const ngtcp2_sockaddr*>(&client_addr_),
                                   sizeof client_addr_, Secret{}, now_);
    ASSERT_EQ(screened.action, Screen::kNewAttempt);
    server_->core->start_server(screened.packet, path_between(server_addr_, client_addr_),
                                server_alpns_, now_, relayed);
    server_->collect();
  }

  void handshake(TransportSettings transport = {}, std::size_t max_packet = kMaxPacket) {
    start(transport, {"lorquin/test/1"}, {"lorquin/test/1"}, std::nullopt, max_packet);
    ASSERT_TRUE(run_until([&] { return client_->established && server_->established; }));
  }

  // Hands every datagram `from` has sent to `to` as one batch; false when there was none.
  bool deliver(Side& from, Side& to) {
    if (from.sent.empty()) return false;
    const auto batch = std::exchange(from.sent, {});
    bool open = true;
    for (const auto& d : batch) {
      open = to.core->read(d, now_);
      if (!open) break;
    }
    if (open) to.core->after_reads(now_);
    to.collect();
    return true;
  }

  // Moves time to the earlier deadline and fires the timers due; false when neither has one
  // by `limit`, and then time moves to `limit`.
  bool advance(ngtcp2_tstamp limit = UINT64_MAX) {
    const ngtcp2_tstamp next = std::min(client_->core->deadline(), server_->core->deadline());
    if (next > limit || next == UINT64_MAX) {
      if (limit != UINT64_MAX) now_ = std::max(now_, limit);
      return false;
    }
    now_ = std::max(now_, next);
    for (Side* s : {client_.get(), server_.get()}) {
      if (s->core->deadline() <= now_) {
        s->core->on_timer(now_);
        s->collect();
      }
    }
    return true;
  }

  // One step: deliver what is in flight, or else let time pass.
  bool step() {
    const bool c = deliver(*client_, *server_);
    const bool s = deliver(*server_, *client_);
    return c || s || advance();
  }

  template <typename Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < kMaxSteps; ++i) {
      if (done()) return true;
      if (!step()) return done();
    }
    return false;
  }

  const SecretKey client_key_ = SecretKey::generate();
  const SecretKey server_key_ = SecretKey::generate();
  const sockaddr_in client_addr_ = loopback(50000);
  const sockaddr_in server_addr_ = loopback(4433);
  std::vector<std::string> server_alpns_;
  ngtcp2_tstamp now_ = kStart;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
};

TEST_F(ConnCoreTest, HandshakeProvesBothIdentitiesAndServerPicksAlpnByItsOrder) {
  start({}, {"lorquin/b/1", "lorquin/a/1"}, {"lorquin/a/1", "lorquin/b/1"});
  ASSERT_TRUE(run_until([&] { return client_->established && server_->established; }));
  for (Side* s : {client_.get(), server_.get()}) {
    EXPECT_EQ(s->core->phase(), ConnCore::Phase::kEstablished);
    EXPECT_EQ(s->core->alpn(), "lorquin/a/1");
    ASSERT_TRUE(s->checked);
    EXPECT_EQ(s->checked->alpn, "lorquin/a/1");
    EXPECT_FALSE(s->failure);
    EXPECT_FALSE(s->routes.empty());
  }
  EXPECT_EQ(client_->core->remote_id(), server_key_.public_key());
  EXPECT_EQ(client_->checked->remote_id, server_key_.public_key());
  EXPECT_EQ(server_->core->remote_id(), client_key_.public_key());
  EXPECT_EQ(server_->checked->remote_id, client_key_.public_key());
}

TEST_F(ConnCoreTest, HandshakeWithoutACommonAlpnFailsBothSides) {
  start({}, {"lorquin/b/1"}, {"lorquin/a/1"});
  ASSERT_TRUE(run_until([&] { return client_->is_gone && server_->is_gone; }));
  EXPECT_FALSE(client_->established);
  EXPECT_FALSE(server_->established);
  EXPECT_EQ(client_->failure, make_error_code(Errc::kClosedByPeer));
  EXPECT_EQ(server_->failure, make_error_code(Errc::kHandshakeFailed));
}

// A relay labels each datagram with the sender's id, and the accept loop lets an attempt in on
// that id: the server must hold the client to it, or a relay could pass any peer as an allowed one.
TEST_F(ConnCoreTest, RelayedAttemptIsAcceptedOnlyFromTheKeyTheRelayReported) {
  const EndpointId other = SecretKey::generate().public_key();
  struct Case {
    const char* name;
    bool claim_other;
  };
  for (const Case c : {Case{"relay reports the client's own key", false},
                       Case{"relay reports another key", true}}) {
    SCOPED_TRACE(c.name);
    start({}, {"lorquin/test/1"}, {"lorquin/test/1"},
          c.claim_other ? other : client_key_.public_key());
    ASSERT_TRUE(run_until([&] {
      return (client_->established && server_->established) || server_->is_gone;
    }));
    if (!c.claim_other) {
      EXPECT_TRUE(server_->established);
      EXPECT_EQ(server_->core->remote_id(), client_key_.public_key());
      continue;
    }
    EXPECT_FALSE(server_->established);
    EXPECT_FALSE(server_->checked) << "the after-handshake check must not see the connection";
    EXPECT_EQ(server_->failure, make_error_code(Errc::kHandshakeFailed));
  }
}

TEST_F(ConnCoreTest, ApplicationCloseReachesThePeerWithCodeAndReason) {
  ASSERT_NO_FATAL_FAILURE(handshake());
  client_->core->close(42, "done here", make_error_code(Errc::kAbandoned), now_);
  client_->collect();
  EXPECT_EQ(client_->core->phase(), ConnCore::Phase::kClosing);
  ASSERT_TRUE(run_until([&] { return server_->cause.has_value(); }));
  EXPECT_EQ(server_->cause->kind, CloseCause::Kind::kPeerApplicationClose);
  EXPECT_EQ(server_->cause->code, 42u);
  EXPECT_EQ(server_->cause->reason, "done here");
  EXPECT_EQ(client_->cause->kind, CloseCause::Kind::kLocalClose);
  // Both leave once their closing and draining periods are over, taking their routes along.
  ASSERT_TRUE(run_until([&] { return client_->is_gone && server_->is_gone; }));
  EXPECT_TRUE(client_->routes.empty());
  EXPECT_TRUE(server_->routes.empty());
}

// A closing connection keeps only its close packet: whatever arrives is answered with that same
// packet for as long as the closing period lasts, while a draining one sends nothing at all.
TEST_F(ConnCoreTest, ClosingAnswersEveryDatagramWithItsCloseAndDrainingStaysSilent) {
  ASSERT_NO_FATAL_FAILURE(handshake());
  client_->sent.clear();  // acknowledgements still in flight are lost
  server_->sent.clear();
  client_->core->close(7, "bye", make_error_code(Errc::kAbandoned), now_);
  client_->collect();
  ASSERT_EQ(client_->sent.size(), 1u);
  const std::vector<std::uint8_t> close_packet = client_->sent.front();
  const std::vector<std::uint8_t> noise(64, 0x5a);
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(client_->core->read(noise, now_));
    client_->collect();
  }
  ASSERT_EQ(client_->sent.size(), 4u);
  for (const auto& d : client_->sent) EXPECT_EQ(d, close_packet);
  // The server reads the close and drains: it answers nothing, then both leave.
  client_->sent.resize(1);
  ASSERT_TRUE(deliver(*client_, *server_));
  EXPECT_EQ(server_->core->phase(), ConnCore::Phase::kDraining);
  EXPECT_FALSE(server_->core->read(noise, now_));
  server_->collect();
  EXPECT_TRUE(server_->sent.empty());
  ASSERT_TRUE(run_until([&] { return client_->is_gone && server_->is_gone; }));
  EXPECT_EQ(server_->cause->code, 7u);
}

TEST_F(ConnCoreTest, IdleTimeoutEndsBothSidesOnlyOnceTimePassesItWithoutTraffic) {
  TransportSettings transport;
  transport.idle_timeout = 5s;
  ASSERT_NO_FATAL_FAILURE(handshake(transport));
  ASSERT_TRUE(run_until([&] { return client_->sent.empty() && server_->sent.empty(); }));
  const ngtcp2_tstamp quiet_since = now_;
  const ngtcp2_tstamp idle = 5 * NGTCP2_SECONDS;
  // From here on every datagram is lost.
  auto lose_everything_until = [&](ngtcp2_tstamp limit) {
    for (int i = 0; i < kMaxSteps && !(client_->is_gone && server_->is_gone); ++i) {
      client_->sent.clear();
      server_->sent.clear();
      if (!advance(limit)) return;
    }
  };
  lose_everything_until(quiet_since + idle - 1 * NGTCP2_MILLISECONDS);
  EXPECT_FALSE(client_->is_gone || server_->is_gone) << "gone before the idle timeout";
  lose_everything_until(UINT64_MAX);
  ASSERT_TRUE(client_->is_gone && server_->is_gone);
  EXPECT_GE(now_, quiet_since + idle);
  EXPECT_LT(now_, quiet_since + 2 * idle);
  for (Side* s : {client_.get(), server_.get()}) {
    ASSERT_TRUE(s->cause);
    EXPECT_EQ(s->cause->kind, CloseCause::Kind::kIdleTimeout);
    EXPECT_TRUE(s->routes.empty());
  }
}

// Through a small window with network-sized packets, and through larger windows with the
// packets of a path inside the host.
TEST_F(ConnCoreTest, StreamCarriesBytesInOrderWithinTheWindow) {
  const struct {
    std::size_t max_packet;
    std::uint64_t stream_window, connection_window;
  } kCases[] = {
      {kMaxPacket, 8 * 1024, 16 * 1024},
      {kMaxHostLocalPacket, 64 * 1024, 128 * 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.max_packet);
    TransportSettings transport;
    transport.stream_receive_window = c.stream_window;
    transport.connection_receive_window = c.connection_window;
    ASSERT_NO_FATAL_FAILURE(handshake(transport, c.max_packet));
    // The handshake's datagrams (a client's padded Initials among them) are network-sized.
    EXPECT_LE(client_->largest, kMaxPacket);
    EXPECT_LE(server_->largest, kMaxPacket);

    auto req = std::make_shared<OpenRequest>();
    client_->core->open(req, now_);
    client_->collect();
    ASSERT_TRUE(req->stream);
    const auto out = req->stream;
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 0; i < 300 * 1024; ++i) {
      sent.push_back(static_cast<std::uint8_t>((i * 131) ^ (i >> 11)));
    }
    // Written in uneven pieces, as a writer's calls would queue them.
    for (std::size_t off = 0; off < sent.size();) {
      const std::size_t n = std::min<std::size_t>(7001, sent.size() - off);
      client_->core->write(out, {sent.begin() + off, sent.begin() + off + n}, now_);
      client_->collect();
      off += n;
    }
    client_->core->finish_stream(out, now_);
    client_->collect();

    // The reader takes whatever has arrived after every step and hands the credit back.
    std::vector<std::uint8_t> received;
    std::size_t most_buffered = 0;
    bool fin = false;
    auto read_all = [&] {
      if (server_->incoming_streams.empty()) return;
      const auto in = server_->incoming_streams.front();
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(server_->mu);
        most_buffered = std::max(most_buffered, in->rx.size());
        bytes = in->rx.take(in->rx.size());
        fin = in->rx_fin && in->rx.empty();
        in->credit += bytes.size();
      }
      received.insert(received.end(), bytes.begin(), bytes.end());
      if (!bytes.empty()) {
        server_->core->return_credit(in, now_);
        server_->collect();
      }
    };
    ASSERT_TRUE(run_until([&] {
      read_all();
      return fin;
    }));
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // The sender kept within the window the reader's credit opened.
    EXPECT_LE(most_buffered, transport.stream_receive_window);
    // Every byte sent was acknowledged and released.
    ASSERT_TRUE(run_until([&] { return out->chunks.empty(); }));
    EXPECT_EQ(out->chunks_base, sent.size());
    // The packets grew to the size the path allows (drain() checked the limit).
    EXPECT_GT(client_->largest, c.max_packet / 2);
  }
}

}  // namespace
}  // namespace mesh
