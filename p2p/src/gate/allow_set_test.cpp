/*
 * Tests "allow.set" at each layer: the ordered checks of check_allow_set, the strictly increasing
 * generations of install_allow_set, and the close-code lookup. An end-to-end command on a TestNode
 * closes exactly the connections that the new contents no longer allow. Peer ids come from the
 * peer() helper, and the checked endpoint's own id is peer(0xEE), so requests can name it and see
 * it skipped.
 */
#include "gate/allow_set.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <mesh/encoding.h>

#include "endpoint_test_node.h"
#include "ipc/json.h"
#include "node/endpoint.h"
#include "node/node.h"
#include "peer_ids.h"
#include "request_edits.h"

namespace p2p {
namespace {

using testing::allow_all;
using testing::closed;
using testing::conn_record;
using testing::open_endpoint;
using testing::parsed;
using testing::TestNode;
using testing::with;

using testing::peer;

// Gives the hex text that both "endpointId" and the "closeCodes" keys expect.
std::string hex_of(std::uint8_t b) { return mesh::hex_encode(peer(b)); }

nlohmann::json peer_entry(std::uint8_t b, nlohmann::json alpns) {
  return {{"endpointId", hex_of(b)}, {"alpns", std::move(alpns)}};
}

// Returns "" for a valid request, so the table compares error codes only.
std::string_view allow_failure(const nlohmann::json& request, bool own = true) {
  return check_allow_set(request, peer(0xEE), own).code();
}

// The 4096 entries all name one peer, showing that the limit counts entries, not distinct peers.
TEST(CheckAllowSet, FirstFailingCheckWins) {
  using nlohmann::json;
  const json ok = {{"generation", 1u}, {"peers", {peer_entry(1, {"lorquin/own-pair/1"})}}};
  json many = json::array();
  for (int i = 0; i < 4096; ++i) many.push_back(peer_entry(1, {"lorquin/own-pair/1"}));
  json too_many = many;
  too_many.push_back(peer_entry(1, {"lorquin/own-pair/1"}));
  const struct {
    const char* what;
    json request;
    bool own;
    std::string_view code;
  } kCases[] = {
      {"valid", ok, true, ""},
      {"generation 0", with(ok, "generation", 0u), true, ""},
      {"no generation", json{{"peers", json::array()}}, true, "bad_generation"},
      {"generation 5.0", with(ok, "generation", 5.0), true, "bad_generation"},
      {"generation \"5\"", with(ok, "generation", "5"), true, "bad_generation"},
      {"generation signed", with(ok, "generation", -1), true, "bad_generation"},
      {"bad generation before too many peers",
       with(with(ok, "generation", "x"), "peers", too_many), true, "bad_generation"},
      {"4096 peers", with(ok, "peers", many), true, ""},
      {"4097 peers", with(ok, "peers", too_many), true, "too_many_peers"},
      {"peers not an array", with(ok, "peers", "x"), true, ""},
      {"upper-case id",
       with(ok, "peers", {{{"endpointId", std::string(64, 'A')}, {"alpns", json::array()}}}), true,
       "bad_peer"},
      {"63 characters",
       with(ok, "peers", {{{"endpointId", std::string(63, 'a')}, {"alpns", json::array()}}}), true,
       "bad_peer"},
      {"65 characters",
       with(ok, "peers", {{{"endpointId", std::string(65, 'a')}, {"alpns", json::array()}}}), true,
       "bad_peer"},
      {"9 alpns",
       with(ok, "peers", {peer_entry(1, json(std::vector<std::string>(9, "lorquin/own-pair/1")))}),
       true, "bad_peer"},
      {"alpn number", with(ok, "peers", {peer_entry(1, {"lorquin/own-pair/1", 2})}), true,
       "bad_peer"},
      {"alpns missing", with(ok, "peers", {{{"endpointId", hex_of(1)}}}), true, "bad_peer"},
      {"entry not object", with(ok, "peers", {"x"}), true, "bad_peer"},
      {"empty alpns accepted", with(ok, "peers", {peer_entry(1, json::array())}), true, ""},
      {"pairing on team", with(ok, "pairing", true), false, "pairing_not_allowed"},
      {"pairing string on team", with(ok, "pairing", "true"), false, ""},
      {"bad peer before pairing", with(with(ok, "pairing", true), "peers", {"x"}), false,
       "bad_peer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allow_failure(c.request, c.own), c.code);
  }
}

TEST(CheckAllowSet, KeepsPurposeProtocolsAndSkipsPeersSilently) {
  using nlohmann::json;
  // The pairing value is the string "true", which must read as off without failing.
  const json request = {
      {"generation", 7u},
      {"pairing", "true"},
      {"peers",
       {peer_entry(1, {"lorquin/team-messages/1", "lorquin/own-pair/1", "lorquin/own-pair/1"}),
        peer_entry(2, {"lorquin/team-messages/1"}),  // nothing left: skipped
        peer_entry(0xEE, {"lorquin/own-pair/1"}),    // the endpoint itself: skipped
        peer_entry(3, {"lorquin/own-messages/1"}),
        peer_entry(3, {"lorquin/own-messages/2"})}}};  // replaces the earlier list
  auto result = check_allow_set(request, peer(0xEE), true);
  ASSERT_TRUE(result.ok()) << result.code();
  const AllowSet& set = result.value();
  EXPECT_EQ(set.generation, 7u);
  EXPECT_FALSE(set.pairing);
  // All five entries count, including the two skipped ones and the repeated peer 3.
  EXPECT_EQ(set.peers_in_request, 5u);
  // Peer 1 keeps its duplicate own-pair name and loses the team name. Peer 3 keeps only its second
  // list.
  const std::map<PeerId, std::vector<std::string>> want = {
      {peer(1), {"lorquin/own-pair/1", "lorquin/own-pair/1"}},
      {peer(3), {"lorquin/own-messages/2"}}};
  EXPECT_EQ(set.allow, want);

  // On a team endpoint the same request keeps the team names instead. Peer 2 now stays, while
  // peers 3 and 0xEE have nothing left and are skipped.
  auto team = check_allow_set(request, peer(0xEE), false);
  ASSERT_TRUE(team.ok()) << team.code();
  EXPECT_EQ(team.value().allow,
            (std::map<PeerId, std::vector<std::string>>{
                {peer(1), {"lorquin/team-messages/1"}}, {peer(2), {"lorquin/team-messages/1"}}}));
}

TEST(InstallAllowSet, GenerationsStrictlyIncrease) {
  Gate gate;
  AllowSet first;
  first.generation = 0;
  first.allow[peer(1)] = {"lorquin/own-pair/1"};
  first.pairing = true;
  // Generation 0 is accepted because nothing was installed before.
  ASSERT_TRUE(install_allow_set(gate, first));
  AllowSet same;
  same.generation = 0;
  // An equal generation is refused, and the state it would have replaced is checked as unchanged.
  EXPECT_FALSE(install_allow_set(gate, same));
  EXPECT_EQ(gate.read()->allow.size(), 1u);  // untouched by the stale request
  EXPECT_TRUE(gate.read()->pairing);
  AllowSet next;
  next.generation = 1;
  ASSERT_TRUE(install_allow_set(gate, next));
  EXPECT_EQ(gate.read()->generation, 1u);
  // A newer set replaces everything: the allow list empties and pairing turns off, with nothing
  // merged from the first install.
  EXPECT_TRUE(gate.read()->allow.empty());
  EXPECT_FALSE(gate.read()->pairing);
}

TEST(RequestedCloseCode, OnlyUnsignedBelowNineUnderLowerHex) {
  using nlohmann::json;
  std::string upper = hex_of(0xAB);
  // Builds an upper-case key for the same peer, which must not match.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    json codes;
    std::optional<std::uint32_t> want;
  } kCases[] = {
      {{{hex_of(0xAB), 2u}}, 2},  {{{hex_of(0xAB), 0u}}, 0}, {{{hex_of(0xAB), 8u}}, 8},
      {{{hex_of(0xAB), 9u}}, {}}, {{{hex_of(0xAB), -1}}, {}}, {{{hex_of(0xAB), 2.5}}, {}},
      {{{hex_of(0xAB), "2"}}, {}}, {{{upper, 2u}}, {}},       {json::array(), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.codes.dump());
    EXPECT_EQ(requested_close_code(c.codes, peer(0xAB)), c.want);
  }
}

// Drives the whole command. Records 1 to 5 cover a listed outgoing connection, a pairing
// connection opened by the peer, an unlisted incoming one, one already closing and one of another
// endpoint.
TEST(AllowSetCommand, ClosesWhatTheNewListNoLongerAllows) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open_endpoint(t, "a");
  mesh::Endpoint x = t.bind_peer({"lorquin/own-messages/1", "lorquin/own-pair/1"});
  mesh::Endpoint y = t.bind_peer({"lorquin/own-messages/1", "lorquin/own-pair/1"});
  allow_all(*a, x);
  allow_all(*a, y);
  auto listed = t.connect(a->handle, x, "lorquin/own-messages/1");
  auto pairing = t.connect(a->handle, y, "lorquin/own-pair/1");
  auto unlisted = t.connect(a->handle, y, "lorquin/own-messages/1");
  {
    auto tables = t.node().tables.lock();
    // Record 1 is a's own dial to x on the one protocol the new list keeps for x, so it stays.
    tables->conns.emplace(1, conn_record("a", listed.first, "lorquin/own-messages/1", 1));
    // Recorded as opened by the peer: only the pairing switch lets it stay.
    tables->conns.emplace(2, conn_record("a", pairing.first, "lorquin/own-pair/1", 0));
    // Record 3 is incoming from y on a protocol that y is no longer listed for, so it must close.
    tables->conns.emplace(3, conn_record("a", unlisted.first, "lorquin/own-messages/1", 0));
    // Already closing, and of another endpoint: neither is looked at.
    tables->conns.emplace(4, conn_record("a", unlisted.first, "lorquin/own-messages/1", 0, 1));
    tables->conns.at(4).close_code = 7;
    tables->conns.emplace(5, conn_record("b", unlisted.first, "lorquin/own-messages/1", 0));
  }
  // Every request lists only x, for one protocol, and asks code 2 for y through "closeCodes".
  auto allow_set = [&](std::uint64_t generation, bool pairing_on) {
    Json request = parsed(R"({"type":"allow.set","endpoint":"a","closeCodes":{")" +
                          y.public_key().to_hex() + R"(":2},"peers":[{"endpointId":")" +
                          x.public_key().to_hex() +
                          R"(","alpns":["lorquin/own-messages/1"]}]})");
    request["generation"] = generation;
    request["pairing"] = pairing_on;
    return write_json(t.ask(request));
  };
  // Only record 3 is closed: pairing keeps record 2, and records 4 and 5 are skipped.
  EXPECT_EQ(allow_set(1, true),
            R"({"closed":1,"endpoint":"a","generation":1,"type":"allow.applied"})");
  {
    auto tables = t.node().tables.lock();
    EXPECT_EQ(tables->conns.at(1).closing, 0u);
    EXPECT_EQ(tables->conns.at(2).closing, 0u);
    EXPECT_EQ(tables->conns.at(3).closing, 1u);
    EXPECT_EQ(tables->conns.at(3).close_code, 2u);  // from "closeCodes"
    EXPECT_EQ(tables->conns.at(4).close_code, 7u);
    EXPECT_EQ(tables->conns.at(5).closing, 0u);
  }
  // The peer sees the code and its name.
  mesh::CloseCause cause = t.run_on_workers(closed(unlisted.second));
  EXPECT_EQ(cause.kind, mesh::CloseCause::Kind::kPeerApplicationClose);
  EXPECT_EQ(cause.code, 2u);
  EXPECT_EQ(cause.reason, "switch_off");

  // Pairing off: the pairing connection goes too; without a close code the gate's own code.
  Json request = parsed(R"({"type":"allow.set","endpoint":"a","generation":2,"peers":[{"endpointId":")" +
                        x.public_key().to_hex() + R"(","alpns":["lorquin/own-messages/1"]}]})");
  // Again one closure, now record 2. Record 3 is already closing and is not counted twice. No
  // "closeCodes" means the gate supplies the code.
  EXPECT_EQ(write_json(t.ask(request)),
            R"({"closed":1,"endpoint":"a","generation":2,"type":"allow.applied"})");
  cause = t.run_on_workers(closed(pairing.second));
  EXPECT_EQ(cause.code, 8u);
  EXPECT_EQ(cause.reason, "not_allowed");
  {
    auto tables = t.node().tables.lock();
    EXPECT_EQ(tables->conns.at(2).close_code, 8u);
    EXPECT_EQ(tables->conns.at(1).closing, 0u);
  }
  // The status report reflects the newest installed generation.
  EXPECT_EQ(t.ask(Json{{"type", "status"}})["endpoints"][0]["generation"], 2u);
}

}  // namespace
}  // namespace p2p
