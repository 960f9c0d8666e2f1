// lorquin-p2p children whose "direct" endpoints have local-network lookup on, on hosts made of
// network namespaces joined by a bridge: a dial with neither relay nor addresses finds the peer
// by its id, across hosts and between two processes on one host. Needs root; skipped otherwise.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bridged_hosts.h"
#include "conn_session.h"

namespace p2p::e2e {
namespace {

// A sidecar in `netns` with the own endpoint "e": paths "direct", local-network lookup on.
class LookupPeer {
 public:
  explicit LookupPeer(const std::string& netns) : session_({}, netns) {
    json open = open_request("e", new_secret().text, json{kMessages});
    open["paths"] = "direct";
    open["localNetwork"] = true;
    session_.send(open);
    ready = wait(is_event("endpoint.ready"));
    id = ready.value("endpointId", "");
  }

  json wait(const std::function<bool(const json&)>& matches) {
    std::optional<json> m = session_.process().wait_for(matches);
    if (!m) {
      ADD_FAILURE() << "no matching message came";
      return json::object();
    }
    return *m;
  }
  void send(const json& message) { session_.send(message); }

  void allow(const std::vector<const LookupPeer*>& peers) {
    json list = json::array();
    for (const LookupPeer* p : peers) list.push_back({{"endpointId", p->id}, {"alpns", {kMessages}}});
    send({{"type", "allow.set"}, {"endpoint", "e"}, {"generation", ++generation_},
          {"peers", list}, {"pairing", false}});
    wait(is_event("allow.applied", {{"generation", generation_}}));
  }

  // A dial of `to` by its id alone.
  void dial(const LookupPeer& to, const std::string& dial_id) {
    send({{"type", "dial"}, {"id", dial_id}, {"endpoint", "e"}, {"endpointId", to.id},
          {"alpns", {kMessages}}});
  }

  json ready;
  std::string id;

 private:
  Session session_;
  std::uint64_t generation_ = 0;
};

TEST(LocalNetworkE2e, DialByIdAloneFindsPeersOnOtherHostsAndOnItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces; skipped";
  lorquin::netns::BridgedHosts net(2);
  ASSERT_TRUE(net.ok()) << "could not build the namespaces (ip netns, veth, bridge)";
  LookupPeer a(net.host(1));
  LookupPeer b(net.host(2));
  LookupPeer c(net.host(1));  // a second process on a's host
  EXPECT_EQ(a.ready["addressLookup"], json::array({"mdns"}));
  a.allow({&b, &c});
  b.allow({&a});
  c.allow({&a});

  a.dial(b, "across");
  const json opened = a.wait(is_event("conn.opened", {{"dial", "across"}}));
  EXPECT_EQ(opened["endpointId"], b.id);
  EXPECT_EQ(opened["path"], "direct");
  EXPECT_EQ(b.wait(is_event("conn.opened"))["endpointId"], a.id);

  c.dial(a, "same-host");
  EXPECT_EQ(c.wait(is_event("conn.opened", {{"dial", "same-host"}}))["endpointId"], a.id);
}

}  // namespace
}  // namespace p2p::e2e
