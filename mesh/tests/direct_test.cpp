// Relayed connections between endpoints that also have UDP sockets on 127.0.0.1: they start on
// the relay, exchange sealed candidates over it, probe each other and move to the direct path,
// which both ends' path watches report.
#include <algorithm>

#include "relay_fixture.h"
#include "stream_helpers.h"
#include "stun_responder.h"

namespace mesh::testing {
namespace {

class DirectPaths : public RelayTest {
 protected:
  // An endpoint with the relays and one UDP socket on 127.0.0.1.
  Endpoint bind_with_socket(std::vector<std::string> urls) {
    return bind_relayed(std::move(urls), std::nullopt,
                        {{udp::endpoint(asio::ip::address_v4::loopback(), 0), true}});
  }

  // Connects `a` to `b` through the relay `url` once both are at home there; both ends.
  std::pair<Connection, Connection> connect_relayed(const Endpoint& a, const Endpoint& b,
                                                    const std::string& url) {
    wait_home(a, url);
    wait_home(b, url);
    auto served = asio::co_spawn(io_, serve_one(b), asio::use_future);
    auto ca = run(dial(a, via(b, url), "lorquin/test/1"));
    EXPECT_EQ(served.wait_for(kDeadline), std::future_status::ready);
    auto cb = served.get();
    EXPECT_TRUE(ca.ok()) << ca.error().message();
    EXPECT_TRUE(cb.ok()) << cb.error().message();
    if (!ca || !cb) std::abort();
    return {std::move(*ca), std::move(*cb)};
  }
};

TEST_F(DirectPaths, RelayedConnectionMovesToTheDirectPath) {
  TestRelay relay(pki_);
  auto stun = ::relay_server::StunResponder::start(
      io_.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
  ASSERT_TRUE(stun) << stun.error().message();
  auto a = bind_with_socket({relay.url()});
  auto b = bind_with_socket({relay.url()});
  auto [ca, cb] = connect_relayed(a, b, relay.url());
  // Both start on the relay and move to the other's UDP socket.
  EXPECT_TRUE(run(wait_path(ca, is_ip)));
  EXPECT_TRUE(run(wait_path(cb, is_ip)));
  EXPECT_EQ(std::get<IpAddr>(selected(ca)), b.local_addrs().front());
  EXPECT_EQ(std::get<IpAddr>(selected(cb)), a.local_addrs().front());

  // The connection carries data over the direct path.
  asio::co_spawn(io_, echo_all(cb, 1), asio::detached);
  std::vector<std::uint8_t> data(256 << 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto back = run(round_trip(ca, data));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);
  EXPECT_TRUE(is_ip(selected(ca)));

  (*stun)->stop();
}

TEST_F(DirectPaths, RelayOnlyEndpointsStayOnTheRelay) {
  TestRelay relay(pki_);
  auto a = bind_with_socket({relay.url()});
  auto b = bind_relayed({relay.url()});
  auto [ca, cb] = connect_relayed(a, b, relay.url());
  asio::co_spawn(io_, echo_all(cb, 1), asio::detached);
  std::vector<std::uint8_t> data(64 << 10, 5);
  auto back = run(round_trip(ca, data));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(std::holds_alternative<RelayAddr>(selected(ca)));
  EXPECT_TRUE(std::holds_alternative<RelayAddr>(selected(cb)));
}

}  // namespace
}  // namespace mesh::testing
