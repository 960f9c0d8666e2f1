// lorquin-p2p children that reach each other through a lorquin-relay child on 127.0.0.1, whose
// certificate a test CA made in process signs (SSL_CERT_FILE names the CA for the children):
// relay endpoints of both purposes dialling and accepting through it, a direct endpoint taking
// relay attempts under the allow list, the home relay in "endpoint.ready" and "endpoint.relay"
// as relays go and come, and a dial to a peer the relay does not know.
#include <stdlib.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conn_session.h"
#include "relay_process.h"

namespace p2p::e2e {
namespace {

using mesh::testing::RelayProcess;
using mesh::testing::TestPki;

inline constexpr const char* kTeamMessages = "lorquin/team-messages/1";

class RelayPathE2e : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", pki_.ca_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  TestPki pki_;
};

TEST_F(RelayPathE2e, OwnAndTeamRelayEndpointsDialAndAcceptThroughTheRelay) {
  RelayProcess relay(pki_);
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* purpose;
    const char* alpn;
  };
  for (const Case c : {Case{"own", kMessages}, Case{"team:crew", kTeamMessages}}) {
    SCOPED_TRACE(c.purpose);
    Peer a({}, open_with(c.purpose, "relay", c.alpn, {relay.url()}));
    Peer b({}, open_with(c.purpose, "relay", c.alpn, {relay.url()}));
    EXPECT_EQ(a.ready["sockets"], json::array());
    std::optional<json> home_a, home_b;
    wait_home(a, home_a, relay.url());
    wait_home(b, home_b, relay.url());
    a.allow({&b}, json{c.alpn});
    b.allow({&a}, json{c.alpn});

    a.send(relay_dial(b, relay.url(), "via-relay", c.alpn));
    const json at_a = a.wait(is_event("conn.opened", {{"dial", "via-relay"}}));
    EXPECT_EQ(at_a["path"], "relay");
    EXPECT_EQ(at_a["initiator"], "local");
    EXPECT_EQ(at_a["alpn"], c.alpn);
    const json at_b = b.wait(is_event("conn.opened"));
    EXPECT_EQ(at_b["path"], "relay");
    EXPECT_EQ(at_b["initiator"], "remote");
    EXPECT_EQ(at_b["endpointId"], a.id);

    a.send({{"type", "conn.close"}, {"conn", at_a["conn"]}, {"code", 2u}});
    EXPECT_EQ(b.wait(is_event("conn.closed"))["reason"], "switch_off");
    EXPECT_EQ(a.wait(is_event("conn.closed"))["by"], "local");
  }
}

TEST_F(RelayPathE2e, DirectEndpointTakesRelayAttemptsOnlyFromAllowedPeers) {
  RelayProcess relay(pki_);
  ASSERT_TRUE(relay.ok());
  Peer a({}, open_with("own", "relay", kMessages, {relay.url()}));
  Peer b({}, open_with("own", "direct", kMessages, {relay.url()}));
  std::optional<json> home_a, home_b;
  wait_home(a, home_a, relay.url());
  wait_home(b, home_b, relay.url());
  a.allow({&b});

  // Not on B's allow list and pairing off: refused before any handshake, as "not_allowed".
  a.send(relay_dial(b, relay.url(), "refused"));
  EXPECT_EQ(a.wait(is_event("dial.failed"))["id"], "refused");
  EXPECT_EQ(b.status()["refused"], (json{{"not_allowed", 1u}}));

  b.allow({&a});
  a.send(relay_dial(b, relay.url(), "allowed"));
  const json at_a = a.wait(is_event("conn.opened", {{"dial", "allowed"}}));
  EXPECT_EQ(at_a["path"], "relay");
  const json at_b = b.wait(is_event("conn.opened"));
  EXPECT_EQ(at_b["path"], "relay");
  EXPECT_EQ(at_b["initiator"], "remote");
  EXPECT_EQ(at_b["endpointId"], a.id);
}

TEST_F(RelayPathE2e, HomeRelayFollowsTheRelaysAsTheyGoAndCome) {
  RelayProcess first(pki_);
  RelayProcess second(pki_);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string first_url = first.url(), second_url = second.url();
  const std::uint16_t first_port = first.port();
  // The second relay is down when the endpoint opens: its home relay can only be the first.
  ASSERT_EQ(second.stop(), host::ExitStatus::exited(0));
  Peer a({}, open_with("own", "relay", kMessages, {second_url, first_url}));
  std::optional<json> home;
  wait_home(a, home, first_url);

  // The second comes up and the endpoint connects to it; then the first dies.
  RelayProcess second_again(pki_, second.port());
  ASSERT_TRUE(second_again.ok());
  ASSERT_TRUE(second_again.wait_event("client.connected"));
  first.process().kill(SIGKILL);
  ASSERT_TRUE(first.process().wait());
  wait_home(a, home, second_url);

  // No relay left: the home relay is none.
  ASSERT_EQ(second_again.stop(), host::ExitStatus::exited(0));
  wait_home(a, home, nullptr);

  // The first comes back on its port and is the home relay again.
  RelayProcess first_again(pki_, first_port);
  ASSERT_TRUE(first_again.ok());
  wait_home(a, home, first_url);
}

TEST_F(RelayPathE2e, DialThroughTheRelayToAPeerItDoesNotKnowFailsAsUnreachable) {
  RelayProcess relay(pki_);
  ASSERT_TRUE(relay.ok());
  Peer a({}, open_with("own", "relay", kMessages, {relay.url()}));
  std::optional<json> home;
  wait_home(a, home, relay.url());
  // A peer with a valid id that never connects to the relay.
  Peer absent({}, open_with("own", "relay", kMessages, {"https://127.0.0.1:1/"}));
  a.allow({&absent});

  // The relay's answer that nobody of that id is connected ends the dial, instead of its 15 s.
  a.send(relay_dial(absent, relay.url(), "nobody"));
  EXPECT_EQ(a.wait(is_event("dial.failed")),
            (json{{"type", "dial.failed"}, {"id", "nobody"}, {"code", "unreachable"}}));
}

}  // namespace
}  // namespace p2p::e2e
