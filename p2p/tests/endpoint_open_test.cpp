// "endpoint.open" and "endpoint.close" through the host link of a running lorquin-p2p.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_session.h"
#include "request_edits.h"

namespace p2p::e2e {
namespace {

using testing::with;
using testing::without;

// Each failure code once, through the running sidecar: the "endpoint.failed" event carries the
// name as the request gave it. The edges of each check are in the unit tests
// (src/node/endpoint_test.cpp).
TEST(EndpointOpenE2e, ReportsEachFailureCodeWithTheRequestedName) {
  const std::string key = new_secret().text;
  const json ok = open_request("e", key);
  const json team = with(ok, "purpose", "team:t1");
  const struct {
    const char* what;
    json request;
    bool loopback_flag;
    std::string endpoint, code;
  } kCases[] = {
      {"no endpoint", without(ok, "endpoint"), true, "", "bad_endpoint"},
      // The request checks come before the key: a bad key does not hide a bad purpose.
      {"bad purpose with a bad key",
       with(with(with(ok, "purpose", "Own"), "paths", "x"), "secretKey", 1), true, "e",
       "bad_purpose"},
      {"bad paths", with(ok, "paths", "lan"), true, "e", "bad_paths"},
      {"loopback without the flag", ok, false, "e", "loopback_needs_flag"},
      {"direct with the flag", with(ok, "paths", "direct"), true, "e", "loopback_only"},
      {"team direct", with(team, "paths", "direct"), false, "e", "paths_not_allowed"},
      {"local network on loopback", with(ok, "localNetwork", true), true, "e",
       "local_network_needs_direct"},
      {"alpns missing", without(ok, "alpns"), true, "e", "bad_alpns"},
      {"relay on loopback", with(ok, "relays", {"https://127.0.0.1:9/"}), true, "e",
       "bad_relays"},
      {"no secret", without(ok, "secretKey"), true, "e", "bad_secret"},
  };
  Session with_flag({"--loopback-only"});
  Session without_flag(std::vector<std::string>{});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Session& s = c.loopback_flag ? with_flag : without_flag;
    EXPECT_EQ(s.ask(c.request),
              (json{{"type", "endpoint.failed"}, {"endpoint", c.endpoint}, {"code", c.code}}));
  }
  // Nothing was left open by the failures.
  EXPECT_EQ(with_flag.ask({{"type", "status"}})["endpoints"], json::array());
}

TEST(EndpointOpenE2e, ReadyReportsSortedProtocolsAndBoundSockets) {
  Session s;
  const json ready = s.ask(open_request(
      "main:1", new_secret().text,
      {"lorquin/own-pair/1", "lorquin/own-messages/1", "lorquin/own-messages/10",
       "lorquin/own-messages/2", "lorquin/own-pair/1"}));
  ASSERT_EQ(ready["type"], "endpoint.ready") << ready;
  EXPECT_EQ(ready["endpoint"], "main:1");
  EXPECT_EQ(ready["alpns"], (json{"lorquin/own-messages/10", "lorquin/own-messages/2",
                                  "lorquin/own-messages/1", "lorquin/own-pair/1"}));
  EXPECT_EQ(ready["homeRelay"], nullptr);
  EXPECT_EQ(ready["portmapper"], false);
  EXPECT_EQ(ready["addressLookup"], json::array());
  EXPECT_EQ(ready["paths"], "loopback");
  EXPECT_TRUE(mesh::EndpointId::from_hex(ready["endpointId"].get<std::string>()));
  const json& sockets = ready["sockets"];
  ASSERT_GE(sockets.size(), 1u);
  ASSERT_LE(sockets.size(), 2u);
  const std::string v4 = sockets[0];
  ASSERT_TRUE(v4.starts_with("127.0.0.1:")) << v4;
  EXPECT_NE(v4, "127.0.0.1:0");
  if (sockets.size() == 2) {
    const std::string v6 = sockets[1];
    EXPECT_TRUE(v6.starts_with("[::1]:")) << v6;
    EXPECT_NE(v6, "[::1]:0");
  }
}

TEST(EndpointOpenE2e, RelayOnlyEndpointHasNoSockets) {
  TempDir dir;
  const std::string log = dir.path() + "/p2p.log";
  {
    Session s({"--log", log});
    // Two relay texts that differ only by the trailing slash are one URL in canonical form.
    json request = open_request("r", new_secret().text);
    request["paths"] = "relay";
    request["relays"] = {"https://127.0.0.1:9", "HTTPS://127.0.0.1:9/"};
    const json ready = s.ask(request);
    ASSERT_EQ(ready["type"], "endpoint.ready") << ready;
    EXPECT_EQ(ready["sockets"], json::array());
    EXPECT_EQ(ready["paths"], "relay");
  }
  bool found = false;
  for (const json& line : log_lines(log)) {
    if (line["event"] != "endpoint.ready") continue;
    found = true;
    EXPECT_EQ(line["sockets"], 0u);
    EXPECT_EQ(line["endpoint"], "r");
    EXPECT_EQ(line["id"].get<std::string>().size(), 8u);
  }
  EXPECT_TRUE(found);
}

TEST(EndpointOpenE2e, NameIsTakenUntilClosedAndCloseOfUnknownNameFails) {
  Session s;
  const std::string key = new_secret().text;
  const json first = s.ask(open_request("e", key));
  ASSERT_EQ(first["type"], "endpoint.ready") << first;
  // A taken name is reported before the key is looked at.
  EXPECT_EQ(s.ask(with(open_request("e", key), "secretKey", "bad")),
            (json{{"type", "endpoint.failed"}, {"endpoint", "e"}, {"code", "endpoint_exists"}}));
  EXPECT_EQ(s.ask({{"type", "endpoint.close"}, {"endpoint", "e"}}),
            (json{{"type", "endpoint.closed"}, {"endpoint", "e"}}));
  EXPECT_EQ(s.ask({{"type", "endpoint.close"}, {"endpoint", "e"}}),
            (json{{"type", "error"},
                  {"about", "endpoint.close"},
                  {"code", "unknown_endpoint"},
                  {"endpoint", "e"}}));
  EXPECT_EQ(s.ask({{"type", "endpoint.close"}}),
            (json{{"type", "error"},
                  {"about", "endpoint.close"},
                  {"code", "unknown_endpoint"},
                  {"endpoint", ""}}));
  // Reopened with the same key: the same id.
  const json again = s.ask(open_request("e", key));
  ASSERT_EQ(again["type"], "endpoint.ready") << again;
  EXPECT_EQ(again["endpointId"], first["endpointId"]);
}

}  // namespace
}  // namespace p2p::e2e
