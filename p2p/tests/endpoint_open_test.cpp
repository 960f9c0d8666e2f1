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

TEST(EndpointOpenE2e, EveryFailureCodeInTableOrder) {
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
      {"numeric endpoint", with(ok, "endpoint", 5), true, "", "bad_endpoint"},
      {"161-byte name", with(ok, "endpoint", std::string(161, 'n')), true, std::string(161, 'n'),
       "bad_endpoint"},
      {"slash in name", with(ok, "endpoint", "a/b"), true, "a/b", "bad_endpoint"},
      {"bad purpose before everything after it",
       with(with(with(ok, "purpose", "Own"), "paths", "x"), "secretKey", 1), true, "e",
       "bad_purpose"},
      {"team with 129 bytes", with(ok, "purpose", "team:" + std::string(129, 'x')), true, "e",
       "bad_purpose"},
      {"bad paths", with(ok, "paths", "lan"), true, "e", "bad_paths"},
      {"loopback without the flag", ok, false, "e", "loopback_needs_flag"},
      {"direct with the flag", with(ok, "paths", "direct"), true, "e", "loopback_only"},
      {"relay with the flag, team", with(team, "paths", "relay"), true, "e", "loopback_only"},
      {"team direct", with(team, "paths", "direct"), false, "e", "paths_not_allowed"},
      {"team direct with local network",
       with(with(team, "paths", "direct"), "localNetwork", true), false, "e", "paths_not_allowed"},
      {"local network on loopback", with(ok, "localNetwork", true), true, "e",
       "local_network_needs_direct"},
      {"alpns missing", without(ok, "alpns"), true, "e", "bad_alpns"},
      {"alpns empty", with(ok, "alpns", json::array()), true, "e", "bad_alpns"},
      {"alpns of 9", with(ok, "alpns", json(std::vector<std::string>(9, "lorquin/own-pair/1"))),
       true, "e", "bad_alpns"},
      {"alpn of the other purpose", with(ok, "alpns", {"lorquin/team-messages/1"}), true, "e",
       "bad_alpns"},
      {"relay on loopback", with(ok, "relays", {"https://127.0.0.1:9/"}), true, "e",
       "bad_relays"},
      {"four relays",
       with(with(ok, "paths", "direct"), "relays",
            {"https://127.0.0.1:1/", "https://127.0.0.1:2/", "https://127.0.0.1:3/",
             "https://127.0.0.1:4/"}),
       false, "e", "bad_relays"},
      {"relay paths without relays (a string is none)",
       with(with(ok, "paths", "relay"), "relays", "https://127.0.0.1:9/"), false, "e",
       "bad_relays"},
      {"http relay", with(with(ok, "paths", "relay"), "relays", {"http://127.0.0.1:9/"}), false,
       "e", "bad_relays"},
      {"relay with a user", with(with(ok, "paths", "relay"), "relays", {"https://u@127.0.0.1/"}),
       false, "e", "bad_relays"},
      {"relay with a fragment",
       with(with(ok, "paths", "relay"), "relays", {"https://127.0.0.1/#f"}), false, "e",
       "bad_relays"},
      {"no secret", without(ok, "secretKey"), true, "e", "bad_secret"},
      {"numeric secret", with(ok, "secretKey", 7), true, "e", "bad_secret"},
      {"secret with pad", with(ok, "secretKey", key + "="), true, "e", "bad_secret"},
      {"secret of 42", with(ok, "secretKey", key.substr(0, 42)), true, "e", "bad_secret"},
      {"secret of 44", with(ok, "secretKey", key + "A"), true, "e", "bad_secret"},
      {"secret with spare bits set", with(ok, "secretKey", key.substr(0, 42) + "B"), true, "e",
       "bad_secret"},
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
