// Endpoints that reach each other through relay servers on 127.0.0.1: connecting through a
// relay, a relay restarted under a live connection, home relay failover, and a relay whose
// certificate is not trusted.
#include <stdlib.h>

#include <algorithm>
#include <numeric>

#include "relay_fixture.h"
#include "stream_helpers.h"

namespace mesh::testing {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

class RelayPaths : public RelayTest {
 protected:
  // Serves one attempt on `server`, checking that it came through `url` from `from`.
  static asio::awaitable<Result<Connection>> serve_relayed(Endpoint server, std::string url,
                                                           EndpointId from) {
    auto in = co_await server.accept();
    if (!in) co_return Errc::kEndpointClosed;
    const auto* r = std::get_if<RelayAddr>(&in->remote_addr());
    EXPECT_NE(r, nullptr);
    if (r) {
      EXPECT_EQ(r->url, url);
      EXPECT_EQ(r->id, from);
    }
    auto hs = std::move(*in).accept();
    if (!hs) co_return hs.error();
    co_return co_await hs->wait();
  }

  // Connects `a` to `b` through `url`; both ends.
  std::pair<Connection, Connection> connect_via(const Endpoint& a, const Endpoint& b,
                                                const std::string& url) {
    auto served = asio::co_spawn(io_, serve_relayed(b, url, a.public_key()), asio::use_future);
    auto dialled = run(dial(a, via(b, url), "lorquin/test/1"));
    EXPECT_EQ(served.wait_for(kDeadline), std::future_status::ready);
    auto s = served.get();
    EXPECT_TRUE(dialled.ok()) << dialled.error().message();
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!dialled || !s) std::abort();
    return {std::move(*dialled), std::move(*s)};
  }

  // Echoes `data` over a new stream of `c`, whose peer echoes every stream.
  void expect_echo(const Connection& c, std::size_t bytes, std::uint8_t seed) {
    auto data = pattern(bytes, seed);
    auto back = run(round_trip(c, data));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
  }
};

TEST_F(RelayPaths, TwoRelayOnlyEndpointsConnectAndCarryStreams) {
  TestRelay relay(pki_);
  auto a = bind_relayed({relay.url()});
  auto b = bind_relayed({relay.url()});
  EXPECT_TRUE(a.local_addrs().empty());
  wait_home(a, relay.url());
  wait_home(b, relay.url());

  auto [ca, cb] = connect_via(a, b, relay.url());
  asio::co_spawn(io_, echo_all(cb, 1), asio::detached);  // ends with the connection
  expect_echo(ca, 1 << 20, 1);

  // Both ends report the relay path, carrying the other's id.
  for (auto [c, peer] : {std::pair{ca, b.public_key()}, std::pair{cb, a.public_key()}}) {
    const auto snap = c.paths();
    ASSERT_TRUE(snap.selected.has_value());
    const auto& sel = *std::find_if(snap.paths.begin(), snap.paths.end(),
                                    [&](const auto& p) { return p.id == *snap.selected; });
    EXPECT_EQ(std::get<RelayAddr>(sel.remote), (RelayAddr{relay.url(), peer}));
  }
}

TEST_F(RelayPaths, ThreeEndpointsConnectPairwise) {
  TestRelay relay(pki_);
  std::vector<Endpoint> eps;
  for (int i = 0; i < 3; ++i) eps.push_back(bind_relayed({relay.url()}));
  for (auto& e : eps) wait_home(e, relay.url());
  const std::pair<int, int> pairs[] = {{0, 1}, {1, 2}, {2, 0}};
  std::vector<Connection> keep;
  for (auto [x, y] : pairs) {
    SCOPED_TRACE(::testing::Message() << x << "->" << y);
    auto [cx, cy] = connect_via(eps[x], eps[y], relay.url());
    asio::co_spawn(io_, echo_all(cy, 1), asio::detached);  // ends with the connection
    expect_echo(cx, 200 * 1024, static_cast<std::uint8_t>(x));
    keep.push_back(cx);
    keep.push_back(cy);
  }
}

TEST_F(RelayPaths, DialWithoutAUsableRelayFails) {
  TestRelay relay(pki_);
  auto a = bind_relayed({relay.url()});
  auto b = bind_relayed({relay.url()});
  auto hs = run(a.connect(via(b, "https://127.0.0.1:1/"), "lorquin/test/1", {}));
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error(), make_error_code(Errc::kNoUsableAddress));
}

TEST_F(RelayPaths, DialToAPeerTheRelayDoesNotKnowFailsAsUnreachable) {
  TestRelay relay(pki_);
  auto a = bind_relayed({relay.url()});
  wait_home(a, relay.url());
  // The relay answers the first Initial that no client of that id is connected; the handshake
  // ends on that answer instead of running into its timeout.
  const PeerAddr absent{SecretKey::generate().public_key(), relay.url(), {}};
  auto conn = run(dial(a, absent, "lorquin/test/1"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), make_error_code(Errc::kNoUsableAddress));
  EXPECT_GE(relay.server().stats().peer_gone, 1u);
}

TEST_F(RelayPaths, ConnectionSurvivesARelayRestart) {
  auto relay = std::make_unique<TestRelay>(pki_);
  const auto port = relay->port();
  const auto url = relay->url();
  auto a = bind_relayed({url});
  auto b = bind_relayed({url});
  wait_home(a, url);
  wait_home(b, url);
  auto [ca, cb] = connect_via(a, b, url);
  asio::co_spawn(io_, echo_all(cb, 2), asio::detached);  // ends with the connection
  expect_echo(ca, 64 * 1024, 1);

  relay.reset();  // every client connection is closed
  wait_no_relay(a);
  wait_no_relay(b);
  relay = std::make_unique<TestRelay>(pki_, ::relay_server::ServerSettings{}, port);
  wait_home(a, url);
  wait_home(b, url);
  expect_echo(ca, 256 * 1024, 2);
}

TEST_F(RelayPaths, HomeRelayFailsOverAndBack) {
  auto r1 = std::make_unique<TestRelay>(pki_);
  auto r2 = std::make_unique<TestRelay>(pki_);
  const auto url1 = r1->url();
  const auto url2 = r2->url();
  auto a = bind_relayed({url1, url2});
  const auto both = wait_relays(a, [](const auto& v) { return v.size() == 2; });
  ASSERT_EQ(both.size(), 2u);
  const bool first_is_home = both.front() == url1;

  // Whichever relay is home goes away: the other one takes over.
  auto& home = first_is_home ? r1 : r2;
  const auto other_url = first_is_home ? url2 : url1;
  const auto home_url = first_is_home ? url1 : url2;
  const auto home_port = home->port();
  home.reset();
  EXPECT_EQ(wait_relays(a, [](const auto& v) { return v.size() == 1; }),
            std::vector<std::string>{other_url});

  // It comes back as a second relay; when the new home goes away, the first is home again.
  // Which of the two is home meanwhile depends on their measured round trips (a clearly faster
  // relay takes over), which loopback does not make predictable.
  home = std::make_unique<TestRelay>(pki_, ::relay_server::ServerSettings{}, home_port);
  auto connected = wait_relays(a, [](const auto& v) { return v.size() == 2; });
  std::sort(connected.begin(), connected.end());
  auto expected = std::vector<std::string>{url1, url2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(connected, expected);
  (first_is_home ? r2 : r1).reset();
  EXPECT_EQ(wait_relays(a, [](const auto& v) { return v.size() == 1; }),
            std::vector<std::string>{home_url});
}

TEST_F(RelayPaths, UntrustedRelayIsNeverUsed) {
  TestRelay relay(pki_);
  TestPki other;  // a CA that did not sign the relay's certificate
  setenv("SSL_CERT_FILE", other.ca_file().c_str(), 1);
  auto a = bind_relayed({relay.url()});
  // The endpoint tried, and the relay saw the TLS handshake fail, more than once.
  run(relay.server().wait_stats(
      [](const ::relay_server::ServerStats& s) { return s.auth_failed >= 2; }));
  EXPECT_EQ(relay.server().stats().authenticated, 0u);
  EXPECT_TRUE(relay_urls(a.watch_addr().get()).empty());
}

}  // namespace
}  // namespace mesh::testing
