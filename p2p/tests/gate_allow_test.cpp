// "allow.set" through the host link of a running lorquin-p2p: its error replies with their extra
// fields, generations, the pairing switch, peers skipped without error, and its log entry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_session.h"

namespace p2p::e2e {
namespace {

// Drives "allow.set" against a running sidecar through Session and compares each reply whole with
// JSON built by the small helpers below. The first test opens an own and a team endpoint, sends a
// table of bad requests, then shows that none took effect because generation 0 is still accepted.
// The second follows generations per endpoint, including stale replies. The third sends skipped
// peers and loose fields with logging on, and reads the log only after the session has ended.
const std::string kPeer(64, 'a');

json peer(std::string id, json alpns) {
  return json{{"endpointId", std::move(id)}, {"alpns", std::move(alpns)}};
}

json allow_set(std::string endpoint, json generation, json peers = json::array()) {
  return json{{"type", "allow.set"},
              {"endpoint", std::move(endpoint)},
              {"generation", std::move(generation)},
              {"peers", std::move(peers)}};
}

// Error replies name the command in "about" and the endpoint as requested; stale replies get an
// extra "generation" added by the caller.
json error(std::string code, std::string endpoint) {
  return json{{"type", "error"}, {"about", "allow.set"}, {"code", std::move(code)},
              {"endpoint", std::move(endpoint)}};
}

// "closed" is 0 because no connection is open in any of these tests, so an allow list closes
// nothing.
json applied(std::string endpoint, std::uint64_t generation) {
  return json{{"type", "allow.applied"}, {"endpoint", std::move(endpoint)},
              {"generation", generation}, {"closed", 0u}};
}

TEST(AllowSetE2e, ErrorsNameTheFirstFailingCheckAndChangeNothing) {
  Session s;
  const json own = s.ask(open_request("own", new_secret().text));
  ASSERT_EQ(own["type"], "endpoint.ready") << own;
  json team_open = open_request("team", new_secret().text, {"lorquin/team-messages/1"});
  team_open["purpose"] = "team:x";
  ASSERT_EQ(s.ask(team_open)["type"], "endpoint.ready");

  // The count is checked before any entry, so small entries keep the frame under its limit.
  const json too_many = json(std::vector<int>(4097, 0));
  // A pairing request on the team-purpose endpoint, which the table expects to fail with
  // pairing_not_allowed.
  json pairing_team = allow_set("team", 1u);
  pairing_team["pairing"] = true;
  const struct {
    const char* what;
    json request;
    json reply;
  } kCases[] = {
      {"unknown endpoint first", allow_set("nope", "x", too_many), error("unknown_endpoint", "nope")},
      {"no endpoint", json{{"type", "allow.set"}, {"generation", 1u}},
       error("unknown_endpoint", "")},
      {"generation 5.0", allow_set("own", 5.0), error("bad_generation", "own")},
      {"generation \"5\"", allow_set("own", "5"), error("bad_generation", "own")},
      {"generation -1", allow_set("own", -1), error("bad_generation", "own")},
      {"4097 peers", allow_set("own", 1u, too_many), error("too_many_peers", "own")},
      {"upper-case id", allow_set("own", 1u, {peer(std::string(64, 'A'), json::array())}),
       error("bad_peer", "own")},
      {"63 characters", allow_set("own", 1u, {peer(std::string(63, 'a'), json::array())}),
       error("bad_peer", "own")},
      {"alpns with a number", allow_set("own", 1u, {peer(kPeer, {"lorquin/own-pair/1", 1})}),
       error("bad_peer", "own")},
      {"entry not an object", allow_set("own", 1u, {"x"}), error("bad_peer", "own")},
      {"pairing on a team endpoint", pairing_team, error("pairing_not_allowed", "team")},
  };
  // All cases share one session in table order, so a case that wrongly changed state could alter
  // the replies of later ones.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.ask(c.request), c.reply);
  }
  // None of them took effect: the first generation may still be 0.
  EXPECT_EQ(s.ask(allow_set("own", 0u)), applied("own", 0));
}

TEST(AllowSetE2e, GenerationsStrictlyIncreasePerEndpoint) {
  Session s;
  ASSERT_EQ(s.ask(open_request("a", new_secret().text))["type"], "endpoint.ready");
  ASSERT_EQ(s.ask(open_request("b", new_secret().text))["type"], "endpoint.ready");
  EXPECT_EQ(s.ask(allow_set("a", 0u)), applied("a", 0));
  // The stale reply echoes the rejected generation: 0 here, then 5 after the maximum has been
  // applied.
  json stale = error("stale_generation", "a");
  stale["generation"] = 0u;
  EXPECT_EQ(s.ask(allow_set("a", 0u)), stale);
  // The largest uint64_t is accepted. After it, every generation on "a" is stale, so 5 is refused.
  EXPECT_EQ(s.ask(allow_set("a", 18446744073709551615u)), applied("a", 18446744073709551615u));
  stale["generation"] = 5u;
  EXPECT_EQ(s.ask(allow_set("a", 5u)), stale);
  // Another endpoint has its own generations.
  EXPECT_EQ(s.ask(allow_set("b", 5u)), applied("b", 5));
}

TEST(AllowSetE2e, SkippedPeersAndLooseFieldsRaiseNoErrorAndAreLogged) {
  TempDir dir;
  const std::string log = dir.path() + "/p2p.log";
  {
    Session s({"--loopback-only", "--log", log});
    const json ready = s.ask(open_request("a", new_secret().text));
    ASSERT_EQ(ready["type"], "endpoint.ready") << ready;
    const std::string own_id = ready["endpointId"];
    // The endpoint's own id, a peer whose only ALPN is not this endpoint's, and one id listed
    // twice; none of these raises an error.
    json request = allow_set("a", 1u,
                             {peer(own_id, {"lorquin/own-pair/1"}),             // itself
                              peer(kPeer, {"lorquin/team-messages/1"}),         // nothing left
                              peer(std::string(64, 'b'), {"lorquin/own-pair/1"}),
                              peer(std::string(64, 'b'), json::array())});
    request["pairing"] = "true";         // not JSON true: off
    request["closeCodes"] = "ignored";   // only read when something is closed
    request["secretKey"] = "left alone";  // other commands leave such a member in place
    EXPECT_EQ(s.ask(request), applied("a", 1));
    json pairing = allow_set("a", 2u);
    pairing["pairing"] = true;
    EXPECT_EQ(s.ask(pairing), applied("a", 2));
  }
  // The Session scope has closed, and its destructor waited for the sidecar to exit, so the log is
  // complete when read here.
  std::vector<json> entries;
  for (const json& line : log_lines(log)) {
    if (line["event"] == "allow.applied") entries.push_back(line);
  }
  ASSERT_EQ(entries.size(), 2u);
  // "peers" counts the request's entries, skipped ones included: all four.
  EXPECT_EQ(entries[0]["peers"], 4u);
  EXPECT_EQ(entries[0]["pairing"], false);
  EXPECT_EQ(entries[0]["closed"], 0u);
  EXPECT_EQ(entries[0]["generation"], 1u);
  EXPECT_EQ(entries[0]["endpoint"], "a");
  // The second request had an empty list with pairing set to JSON true.
  EXPECT_EQ(entries[1]["peers"], 0u);
  EXPECT_EQ(entries[1]["pairing"], true);
}

}  // namespace
}  // namespace p2p::e2e
