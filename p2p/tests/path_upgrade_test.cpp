// lorquin-p2p children whose connection starts on a lorquin-relay child and moves to a direct
// path, as their hosts see it: "conn.opened" on the relay, then one "conn.path" at each end, and
// the bytes of a stream intact across the move. The relay answers STUN on the port of its URL, so
// the endpoints learn the address their peer reaches them at. Two settings, each built of network
// namespaces of the test's own: one host with nothing but its loopback interface (the direct path
// is "loopback"), and two hosts each behind its own NAT router with the relay outside (the direct
// path is "direct"; blackholed, the connection falls back to the relay and returns). The direct
// path is blocked until both hosts have seen the connection open, so that it opens on the relay
// (on loopback the direct path can otherwise be chosen before admission reads it); one more test
// leaves it unblocked, and each host learns the loopback path once, from "conn.opened" or from
// "conn.path". Needs root; skipped otherwise. Every wait is on a host event.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridged_hosts.h"
#include "conn_session.h"
#include "nat_hosts.h"
#include "relay_process.h"
#include "stream_session.h"

namespace p2p::e2e {
namespace {

using lorquin::netns::NatHosts;
using lorquin::netns::sh;
using mesh::testing::RelayProcess;
using mesh::testing::TestPki;

// Namespaces of the test's own hold nothing else that could have taken the port.
constexpr std::uint16_t kRelayPort = 4433;

// One network namespace with only its loopback interface, up; removed when the value goes.
class LoopbackHost {
 public:
  LoopbackHost() : name_("lql" + std::to_string(::getpid())) {
    ok_ = sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up");
  }
  ~LoopbackHost() { (void)sh("ip netns del " + name_ + " 2>/dev/null"); }
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// The relay at `ip` in namespace `netns`, with its STUN responder on the same port.
RelayProcess stun_relay(const TestPki& pki, const std::string& ip, const std::string& netns) {
  return RelayProcess(pki, kRelayPort, {"--stun-port", std::to_string(kRelayPort)}, ip, netns);
}

// An nftables table "lqbh" in a namespace with one chain and one rule that drops the datagrams
// of a direct path while the table is there. The namespace takes it along when it goes.
class DirectPathBlock {
 public:
  // `family` of the table, `chain` the chain's type and hook, `rule` the dropping rule.
  DirectPathBlock(const std::string& netns, std::string family, std::string chain,
                  std::string rule)
      : nft_("ip netns exec " + netns + " nft "),
        family_(std::move(family)),
        chain_(std::move(chain)),
        rule_(std::move(rule)) {}

  bool add() const {
    return sh(nft_ + "add table " + family_ + " lqbh") &&
           sh(nft_ + "'add chain " + family_ + " lqbh c { " + chain_ + " ; }'") &&
           sh(nft_ + "add rule " + family_ + " lqbh c " + rule_);
  }
  bool lift() const { return sh(nft_ + "delete table " + family_ + " lqbh"); }

 private:
  std::string nft_, family_, chain_, rule_;
};

// A sidecar in `netns` with the own endpoint "e", paths "direct" and the one relay `url`, at home
// on it.
struct RelayedPeer : Peer {
  RelayedPeer(const std::string& url, const std::string& netns)
      : Peer({}, open_with("own", "direct", kMessages, {url}), netns) {
    std::optional<json> home;
    wait_home(*this, home, url);
  }
  // The "conn.path" events this test has waited for.
  std::vector<json> paths_seen;

  void expect_path(const std::string& kind) {
    const json event = wait(is_event("conn.path"));
    EXPECT_EQ(event, (json{{"type", "conn.path"}, {"conn", 1u}, {"path", kind}}));
    paths_seen.push_back(event);
  }
};

// Ends the sidecar (end of its input) and reads its output to the end; the "conn.path" events
// it sent beyond those waited for.
std::vector<json> unexpected_paths(Peer& peer) {
  peer.process().close_stdin();
  std::vector<json> out;
  // next_frame() hands out the frames that waits skipped first, then the rest of the output.
  for (;;) {
    const host::Frame frame = peer.process().next_frame();
    if (!frame.is_control() && !frame.is_data()) break;
    if (frame.type() == "conn.path") out.push_back(frame.control);
  }
  return out;
}

// 2 MiB in frames of 1 MiB, the own endpoint's largest: within the 4 MiB a stream may queue.
Bytes chunk(std::uint32_t seed) { return plain_frames(2, 1048576 - 4, seed); }

class PathUpgradeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces; skipped";
    setenv("SSL_CERT_FILE", pki_.ca_file().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // `a` dials `b` through the relay `url`. Each end's "conn.opened" (connection 1 at both) must
  // have exactly the members of the event with the path `paths[i]` names: `a`'s at 0, `b`'s at 1.
  // The path each one reports.
  static std::array<std::string, 2> dial_through(RelayedPeer& a, RelayedPeer& b,
                                                 const std::string& url,
                                                 const std::function<bool(const json&)>& path_ok) {
    a.allow({&b});
    b.allow({&a});
    a.send(relay_dial(b, url, "up"));
    json at_a = a.wait(is_event("conn.opened"));
    json at_b = b.wait(is_event("conn.opened"));
    std::array<std::string, 2> paths = {at_a.value("path", ""), at_b.value("path", "")};
    EXPECT_TRUE(path_ok(at_a["path"])) << at_a;
    EXPECT_TRUE(path_ok(at_b["path"])) << at_b;
    at_a.erase("path");
    at_b.erase("path");
    EXPECT_EQ(at_a, (json{{"type", "conn.opened"},
                          {"conn", 1u},
                          {"endpoint", "e"},
                          {"endpointId", b.id},
                          {"alpn", kMessages},
                          {"initiator", "local"},
                          {"dial", "up"},
                          {"existing", false}}));
    EXPECT_EQ(at_b, (json{{"type", "conn.opened"},
                          {"conn", 1u},
                          {"endpoint", "e"},
                          {"endpointId", a.id},
                          {"alpn", kMessages},
                          {"initiator", "remote"}}));
    return paths;
  }

  // `a` dials `b` through the relay `url` while `block` is in place (and stays): both hosts see
  // "conn.opened" on the relay.
  static void open_on_relay(RelayedPeer& a, RelayedPeer& b, const std::string& url,
                            const DirectPathBlock& block) {
    ASSERT_TRUE(block.add());
    dial_through(a, b, url, [](const json& path) { return path == "relay"; });
  }

  // open_on_relay(), then stream 1 from a carries a chunk each way on the relay; `block` lifted,
  // each end reports one "conn.path" to `direct_kind` and the stream carries a chunk each way
  // over the new path. b's id of the stream.
  static std::uint64_t move_off_the_relay(RelayedPeer& a, RelayedPeer& b, const std::string& url,
                                          const DirectPathBlock& block,
                                          const std::string& direct_kind) {
    open_on_relay(a, b, url, block);
    if (HasFatalFailure()) return 0;
    const std::uint64_t at_b = open_stream(a, b, 1);
    exchange(a, b, at_b, chunk(1), chunk(2));
    EXPECT_TRUE(block.lift());
    a.expect_path(direct_kind);
    b.expect_path(direct_kind);
    exchange(a, b, at_b, chunk(3), chunk(4));
    return at_b;
  }

  // Sends `a_to_b` on a's stream 1 and `b_to_a` on b's `at_b` (the same stream) at once; each
  // arrives intact at the other end.
  static void exchange(RelayedPeer& a, RelayedPeer& b, std::uint64_t at_b, const Bytes& a_to_b,
                       const Bytes& b_to_a) {
    send_bytes(a, 1, a_to_b);
    send_bytes(b, at_b, b_to_a);
    EXPECT_EQ(receive_bytes(b, at_b, a_to_b.size()), a_to_b);
    EXPECT_EQ(receive_bytes(a, 1, b_to_a.size()), b_to_a);
  }

  // Both sidecars end; neither sent a "conn.path" beyond those waited for.
  static void expect_no_further_paths(RelayedPeer& a, RelayedPeer& b) {
    EXPECT_EQ(unexpected_paths(a), std::vector<json>{}) << "waited for: " << json(a.paths_seen);
    EXPECT_EQ(unexpected_paths(b), std::vector<json>{}) << "waited for: " << json(b.paths_seen);
  }

  // The relay and two sidecars, a_ and b_, on a host with only its loopback interface.
  void start_on_loopback() {
    net_.emplace();
    ASSERT_TRUE(net_->ok()) << "could not build the namespace (ip netns)";
    relay_.emplace(stun_relay(pki_, "127.0.0.1", net_->name()));
    ASSERT_TRUE(relay_->ok());
    a_.emplace(relay_->url(), net_->name());
    b_.emplace(relay_->url(), net_->name());
  }

  TestPki pki_{{NatHosts::kRelay}};
  // Of start_on_loopback(); the sidecars go first, the namespace last.
  std::optional<LoopbackHost> net_;
  std::optional<RelayProcess> relay_;
  std::optional<RelayedPeer> a_, b_;
};

TEST_F(PathUpgradeE2e, OnLoopbackTheRelayedConnectionMovesToTheLoopbackPath) {
  ASSERT_NO_FATAL_FAILURE(start_on_loopback());
  RelayedPeer &a = *a_, &b = *b_;
  // Every UDP datagram other than STUN's.
  const DirectPathBlock block(net_->name(), "inet", "type filter hook output priority 0",
                              "udp sport != " + std::to_string(kRelayPort) + " udp dport != " +
                                  std::to_string(kRelayPort) + " drop");
  move_off_the_relay(a, b, relay_->url(), block, "loopback");
  expect_no_further_paths(a, b);
}

// Without the block, the direct path may be chosen before admission reads the path: each host
// then learns it from "conn.opened", else from one "conn.path".
TEST_F(PathUpgradeE2e, UnhinderedEachHostLearnsTheLoopbackPathOnce) {
  ASSERT_NO_FATAL_FAILURE(start_on_loopback());
  RelayedPeer &a = *a_, &b = *b_;
  const auto opened = dial_through(a, b, relay_->url(), [](const json& path) {
    return path == "relay" || path == "loopback";
  });
  if (opened[0] == "relay") a.expect_path("loopback");
  if (opened[1] == "relay") b.expect_path("loopback");
  const std::uint64_t at_b = open_stream(a, b, 1);
  exchange(a, b, at_b, chunk(1), chunk(2));
  expect_no_further_paths(a, b);
}

TEST_F(PathUpgradeE2e, BehindTwoNatsThePathBecomesDirectFallsBackWhenBlackholedAndReturns) {
  NatHosts nat("masquerade");
  ASSERT_TRUE(nat.ok()) << "could not build the NAT namespaces (ip netns, veth, bridge, nft)";
  RelayProcess relay = stun_relay(pki_, NatHosts::kRelay, nat.ns("r"));
  ASSERT_TRUE(relay.ok());
  RelayedPeer a(relay.url(), nat.ns("a"));
  RelayedPeer b(relay.url(), nat.ns("b"));
  // Every UDP datagram from a's router, dropped on b's way in: neither end gets answers.
  const DirectPathBlock block(nat.ns("b"), "netdev",
                              "type filter hook ingress device eth0 priority 0",
                              std::string("ip saddr ") + NatHosts::kOutsideA +
                                  " meta l4proto udp drop");
  // Lifted, hole punching through both routers makes the path direct.
  const std::uint64_t at_b = move_off_the_relay(a, b, relay.url(), block, "direct");
  ASSERT_FALSE(HasFailure());

  // Blocked again while a chunk is under way each way: both ends fall back to the relay, and the
  // chunks arrive whole.
  ASSERT_TRUE(block.add());
  const Bytes a_to_b = chunk(5), b_to_a = chunk(6);
  send_bytes(a, 1, a_to_b);
  send_bytes(b, at_b, b_to_a);
  a.expect_path("relay");
  b.expect_path("relay");
  EXPECT_EQ(receive_bytes(b, at_b, a_to_b.size()), a_to_b);
  EXPECT_EQ(receive_bytes(a, 1, b_to_a.size()), b_to_a);

  // Lifted: both move back to the direct path, and the stream goes on there.
  ASSERT_TRUE(block.lift());
  a.expect_path("direct");
  b.expect_path("direct");
  exchange(a, b, at_b, chunk(7), chunk(8));
  expect_no_further_paths(a, b);
}

}  // namespace
}  // namespace p2p::e2e
