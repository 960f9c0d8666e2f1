// Two lorquin-p2p children in two network namespaces joined by a veth pair: a dial over the
// pair is a "direct" path at both ends. Needs root to make the namespaces; skipped otherwise.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "conn_session.h"

namespace p2p::e2e {
namespace {

// Runs a shell command; true when it exited with status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Two namespaces named after this process, joined by a veth pair with 10.99.0.1 and 10.99.0.2;
// removed (with the pair) when the value goes, also after a failed test.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string tag = "lq" + std::to_string(::getpid());
    a = tag + "a";
    b = tag + "b";
    const std::string va = a + "-v", vb = b + "-v";
    ok_ = run("ip netns add " + a) && run("ip netns add " + b) &&
          run("ip link add " + va + " type veth peer name " + vb) &&
          run("ip link set " + va + " netns " + a) && run("ip link set " + vb + " netns " + b) &&
          run("ip -n " + a + " addr add 10.99.0.1/24 dev " + va) &&
          run("ip -n " + b + " addr add 10.99.0.2/24 dev " + vb) &&
          run("ip -n " + a + " link set lo up") && run("ip -n " + b + " link set lo up") &&
          run("ip -n " + a + " link set " + va + " up") &&
          run("ip -n " + b + " link set " + vb + " up");
  }
  ~NamespacePair() {
    // Deleting a namespace deletes the veth end inside it, and with it the pair.
    (void)run("ip netns del " + a + " 2>/dev/null");
    (void)run("ip netns del " + b + " 2>/dev/null");
  }
  bool ok() const { return ok_; }

  std::string a, b;

 private:
  bool ok_ = false;
};

TEST(DirectPathE2e, TwoNamespacesConnectOverADirectPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces; skipped";
  NamespacePair net;
  ASSERT_TRUE(net.ok()) << "could not build the namespaces (ip netns, veth)";
  Peer a({}, json{kMessages}, net.a, "10.99.0.1");
  Peer b({}, json{kMessages}, net.b, "10.99.0.2");
  ASSERT_EQ(a.addrs.size(), 1u);
  ASSERT_TRUE(a.addrs[0].get<std::string>().starts_with("10.99.0.1:")) << a.addrs;
  a.allow({&b});
  b.allow({&a});

  a.send(a.dial_request(b, "over-veth"));
  const json at_a = a.wait(is_event("conn.opened", {{"dial", "over-veth"}}));
  EXPECT_EQ(at_a["path"], "direct");
  EXPECT_EQ(at_a["initiator"], "local");
  const json at_b = b.wait(is_event("conn.opened"));
  EXPECT_EQ(at_b["path"], "direct");
  EXPECT_EQ(at_b["endpointId"], a.id);

  a.send({{"type", "conn.close"}, {"conn", at_a["conn"]}, {"code", 2u}});
  EXPECT_EQ(b.wait(is_event("conn.closed"))["reason"], "switch_off");
  EXPECT_EQ(a.wait(is_event("conn.closed"))["by"], "local");
}

}  // namespace
}  // namespace p2p::e2e
