/*
 * Tests the dial checks one by one: address text parsing, the list caps, route checks for each
 * paths mode, protocol filtering and the mapping of failure codes. It then drives whole "dial"
 * requests through a TestNode and compares the replies. The end-to-end cases fix which check fails
 * first, which refusals are counted, and how pending set-ups and closing records fill the budget.
 */
#include "conn/dial.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mesh/encoding.h>
#include <mesh/keys.h>

#include "endpoint_test_node.h"
#include "node/node.h"
#include "node/refusals.h"
#include "peer_ids.h"
#include "request_edits.h"

namespace p2p {
namespace {

using testing::peer;
using testing::TestNode;
using testing::with;
using testing::without;

TEST(ParseDialAddr, TakesOnlyTheStandardSocketTextForms) {
  const struct {
    std::optional<std::string> in;
    // The expected text is the address then the port; none means the text must be rejected.
    std::optional<std::string> want;  // address, then port
  } kCases[] = {
      {"127.0.0.1:4000", "127.0.0.1 4000"},
      {"10.0.0.1:0", "10.0.0.1 0"},
      {"1.2.3.4:65535", "1.2.3.4 65535"},
      {"[::1]:4000", "::1 4000"},
      {"[::ffff:127.0.0.1]:4000", "::ffff:127.0.0.1 4000"},
      {"[fe80::1%3]:9", "fe80::1%3 9"},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"localhost:4000", std::nullopt},
      {"127.1:4000", std::nullopt},
      {"01.2.3.4:4000", std::nullopt},
      {"::1:4000", std::nullopt},
      {"[::1]", std::nullopt},
      {"[fe80::1%eth0]:9", std::nullopt},
      {"[fe80::1%]:9", std::nullopt},
      {"[127.0.0.1]:4000", std::nullopt},
      {" 1.2.3.4:5", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("(not a string)"));
    // A missing input is passed as a null pointer, which stands for an "addrs" entry that is not a
    // string.
    std::optional<mesh::IpAddr> got = parse_dial_addr(c.in ? &*c.in : nullptr);
    std::optional<std::string> text;
    if (got) {
      const auto a = got->address();
      // The IPv6 address is rebuilt from its bytes alone, so to_string leaves out the scope; the
      // scope is then appended below as a plain number.
      text = a.is_v6() ? asio::ip::address_v6(a.to_v6().to_bytes()).to_string() : a.to_string();
      if (a.is_v6() && a.to_v6().scope_id() != 0) {
        text->append("%" + std::to_string(a.to_v6().scope_id()));
      }
      text->append(" " + std::to_string(got->port()));
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(TakeDialLists, KeepsTheFirstEightOfEachList) {
  const Json ten = Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  // Ten strings are cut to the first eight.
  EXPECT_EQ(take_dial_alpns(&ten), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // Non-strings neither count nor fail.
  const Json mixed = Json::array({1, "a", nullptr, "b", 2, 3, 4, 5, 6, 7, 8, "c"});
  // Only three of the twelve entries are strings, and all three are kept, because the non-strings
  // do not count toward the cap.
  EXPECT_EQ(take_dial_alpns(&mixed), (std::vector<std::string>{"a", "b", "c"}));
  const Json text = "lorquin/own-pair/1";
  EXPECT_EQ(take_dial_alpns(&text), std::nullopt);
  EXPECT_EQ(take_dial_alpns(nullptr), std::nullopt);

  // Addresses: the first eight entries whatever their type; the ninth is not looked at.
  const Json nine = Json::array({"a", 1, "c", "d", "e", "f", "g", "h", "bad"});
  // Nine entries are cut to eight, and the second one keeps its numeric type.
  EXPECT_EQ(take_dial_addrs(&nine)->size(), 8u);
  EXPECT_EQ(take_dial_addrs(&nine)->at(1), 1);
  EXPECT_EQ(take_dial_addrs(&text), std::nullopt);
}

TEST(CheckDialRoute, AppliesThePathsSettingToRelayAndAddresses) {
  // The texts must match exactly, including the trailing slash, as the "without the trailing
  // slash" case checks.
  const std::vector<std::string> relays = {"https://r1.example/", "https://r2.example:8443/"};
  const Json loop = Json::array({"127.0.0.1:4000", "[::1]:4000"});
  const Json one = Json::array({"10.0.0.1:4000"});
  const Json none = Json::array();
  const struct {
    const char* what;
    PathsMode paths;
    std::optional<std::string> relay;
    Json addrs;
    std::string_view code;
    std::optional<std::string> relay_url;
    std::size_t direct;
  } kCases[] = {
      {"relay: a known relay", PathsMode::relay, "https://r2.example:8443/", none, "",
       "https://r2.example:8443/", 0},
      {"relay: relay and an address", PathsMode::relay, "https://r1.example/", one, "bad_address",
       std::nullopt, 0},
      {"relay: no relay", PathsMode::relay, std::nullopt, none, "bad_address", std::nullopt, 0},
      {"relay: text without the trailing slash", PathsMode::relay, "https://r1.example", none,
       "relay_not_allowed", std::nullopt, 0},
      {"direct: nothing", PathsMode::direct, std::nullopt, none, "", std::nullopt, 0},
      {"direct: relay and addresses", PathsMode::direct, "https://r1.example/", one, "",
       "https://r1.example/", 1},
      {"direct: unknown relay", PathsMode::direct, "https://r3.example/", one,
       "relay_not_allowed", std::nullopt, 0},
      {"direct: any address", PathsMode::direct, std::nullopt, Json::array({"10.0.0.1:1", "[::ffff:127.0.0.1]:2"}), "",
       std::nullopt, 2},
      {"direct: a bad address", PathsMode::direct, std::nullopt, Json::array({"10.0.0.1:1", "x"}),
       "bad_address", std::nullopt, 0},
      {"loopback: both loopbacks", PathsMode::loopback, std::nullopt, loop, "", std::nullopt, 2},
      {"loopback: duplicates collapse", PathsMode::loopback, std::nullopt,
       Json::array({"127.0.0.1:4000", "127.0.0.1:4000"}), "", std::nullopt, 1},
      {"loopback: a relay", PathsMode::loopback, "https://r1.example/", loop, "bad_address",
       std::nullopt, 0},
      {"loopback: no address", PathsMode::loopback, std::nullopt, none, "bad_address",
       std::nullopt, 0},
      {"loopback: mapped v4", PathsMode::loopback, std::nullopt,
       Json::array({"[::ffff:127.0.0.1]:4000"}), "bad_address", std::nullopt, 0},
      {"loopback: 10.0.0.1", PathsMode::loopback, std::nullopt, one, "bad_address", std::nullopt,
       0},
      {"loopback: a number", PathsMode::loopback, std::nullopt, Json::array({4000}),
       "bad_address", std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // check_dial_route takes a vector of entries, so the array is copied into one.
    const std::vector<Json> addrs(c.addrs.begin(), c.addrs.end());
    Checked<DialRoute> route = check_dial_route(c.paths, relays, c.relay, addrs);
    // A successful route reports an empty code, which is why the passing cases list "".
    EXPECT_EQ(route.code(), c.code);
    // The relay and address counts are compared only when the route passed.
    if (!route.ok()) continue;
    EXPECT_EQ(route.value().relay_url, c.relay_url);
    EXPECT_EQ(route.value().direct.size(), c.direct);
  }
}

TEST(RetainDialableAlpns, KeepsAllowedProtocolsInOrderWithDuplicates) {
  GateState gate;
  // Only peer(1) has grants; peer(2) has no entry, so nothing is allowed for it.
  gate.allow[peer(1)] = {"lorquin/own-messages/1", "lorquin/own-pair/1", "lorquin/team-messages/1"};
  const std::vector<std::string> asked = {"lorquin/own-pair/1", "lorquin/own-messages/2",
                                          "lorquin/own-messages/1", "lorquin/own-pair/1",
                                          "lorquin/team-messages/1"};
  // For the own purpose, the team protocol and the ungranted "/2" version are dropped. The
  // repeated own-pair entry is kept twice, in its original position.
  EXPECT_EQ(retain_dialable_alpns(asked, Purpose::own, gate, peer(1)),
            (std::vector<std::string>{"lorquin/own-pair/1", "lorquin/own-messages/1",
                                      "lorquin/own-pair/1"}));
  // The team purpose keeps only the team protocol, even though the own ones are granted.
  EXPECT_EQ(retain_dialable_alpns(asked, Purpose::team, gate, peer(1)),
            (std::vector<std::string>{"lorquin/team-messages/1"}));
  EXPECT_TRUE(retain_dialable_alpns(asked, Purpose::own, gate, peer(2)).empty());
  // Pairing grants nothing outgoing.
  gate.pairing = true;
  EXPECT_TRUE(retain_dialable_alpns(asked, Purpose::own, gate, peer(2)).empty());
}

TEST(DialFailureCode, TellsTheBeforeConnectRejectionApart) {
  // The same before-connect rejection counts as "not_allowed" only during the connect.
  EXPECT_EQ(dial_failure_code(true, mesh::Errc::kRejectedBeforeConnect), "not_allowed");
  EXPECT_EQ(dial_failure_code(true, mesh::Errc::kNoUsableAddress), "unreachable");
  EXPECT_EQ(dial_failure_code(true, mesh::Errc::kEndpointClosed), "unreachable");
  EXPECT_EQ(dial_failure_code(false, mesh::Errc::kRejectedAfterHandshake), "handshake_failed");
  EXPECT_EQ(dial_failure_code(false, mesh::Errc::kClosedByPeer), "handshake_failed");
  // The unreachable error maps to "unreachable" even outside the connect.
  EXPECT_EQ(dial_failure_code(false, mesh::Errc::kNoUsableAddress), "unreachable");
}

// A dial of endpoint "a" to `id_text`, asking for own-messages.
Json dial_request(Json id_text) {
  Json request = Json::object();
  request["type"] = "dial";
  request["id"] = "d";
  request["endpoint"] = "a";
  request["endpointId"] = std::move(id_text);
  request["alpns"] = Json::array({"lorquin/own-messages/1"});
  // A loopback address, so the request passes the route check of an endpoint in loopback mode, as
  // the relay and localhost cases rely on.
  request["addrs"] = Json::array({"127.0.0.1:9"});
  return request;
}

TEST(HandleDial, AnswersTheFirstFailingStepAndCountsOnlyItsRefusals) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  const mesh::EndpointId allowed = mesh::SecretKey::generate().public_key();
  const std::string allowed_hex = allowed.to_hex();
  // Grants the dialled key the requested protocol, so `ok` clears the protocol check.
  a->gate->lock()->allow[allowed.bytes()] = {"lorquin/own-messages/1"};
  // 32 bytes that are not an Ed25519 point (y above the field prime); listed so that the key
  // check is the one that fails.
  PeerId not_a_point{};
  not_a_point.fill(0xff);
  not_a_point[31] = 0x7f;
  a->gate->lock()->allow[not_a_point] = {"lorquin/own-messages/1"};
  const std::string bad_point_hex = mesh::hex_encode(not_a_point);

  // Each case edits this request so that exactly one earlier or later check fails first.
  const Json ok = dial_request(allowed_hex);
  const struct {
    const char* what;
    Json request;
    Json id;
    std::string_view code;
  } kCases[] = {
      {"unknown endpoint before a bad id", with(with(ok, "endpoint", "b"), "endpointId", "x"),
       "d", "unknown_endpoint"},
      {"endpoint not a string", with(ok, "endpoint", 1), "d", "unknown_endpoint"},
      {"no id: null", without(with(ok, "endpoint", "b"), "id"), nullptr, "unknown_endpoint"},
      {"id any value", with(with(ok, "endpoint", "b"), "id", Json::parse(R"({"x":[1]})")),
       Json::parse(R"({"x":[1]})"), "unknown_endpoint"},
      {"id an object", with(ok, "endpointId", testing::with(Json::object(), "x", 1)), "d",
       "bad_endpoint_id"},
      {"upper-case hex", with(ok, "endpointId", mesh::hex_encode(allowed.bytes()).replace(0, 2, "AB")),
       "d", "bad_endpoint_id"},
      {"63 characters", with(ok, "endpointId", allowed_hex.substr(1)), "d", "bad_endpoint_id"},
      {"missing", without(ok, "endpointId"), "d", "bad_endpoint_id"},
      {"self", with(ok, "endpointId", a->id.to_hex()), "d", "self"},
      {"no alpns", without(ok, "alpns"), "d", "not_allowed"},
      {"protocol not granted", with(ok, "alpns", Json::array({"lorquin/own-pair/1"})), "d",
       "not_allowed"},
      {"not a key, before addresses", with(with(ok, "endpointId", bad_point_hex), "addrs", 5),
       "d", "bad_endpoint_id"},
      {"relay on loopback", with(ok, "relay", "https://r.example/"), "d", "bad_address"},
      {"no addresses", without(ok, "addrs"), "d", "bad_address"},
      {"localhost", with(ok, "addrs", Json::array({"localhost:4000"})), "d", "bad_address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each reply must be the dial.failed message with the request's id echoed back, or null when
    // the id was removed.
    EXPECT_EQ(t.ask(c.request), dial_failed_message(c.id, c.code));
  }
  // Only the two protocol refusals were counted, once in each map, and nothing is pending.
  const RefusalMap want = {{"not_allowed", 2}};
  EXPECT_EQ(copy_refusal_counts(*a->refused_total), want);
  EXPECT_EQ(copy_refusal_counts(*a->refused_recent), want);
  // No case passed every check, so no dial was ever raised to pending.
  EXPECT_EQ(a->pending.load(), 0u);
}

TEST(HandleDial, BudgetCountsClosingRecordsAndPendingSetUps) {
  TestNode t;
  const auto a = testing::open_endpoint(t, "a");
  mesh::Endpoint x = t.bind_peer({"lorquin/own-messages/1"});
  testing::allow_all(*a, x);
  // A real connection gives the fake records below something valid to hold.
  mesh::Connection conn = t.connect(a->handle, x, "lorquin/own-messages/1").first;
  const mesh::EndpointId target = mesh::SecretKey::generate().public_key();
  a->gate->lock()->allow[target.bytes()] = {"lorquin/own-messages/1"};
  {
    auto tables = t.node().tables.lock();
    for (std::uint64_t i = 0; i < 15; ++i) {
      // i % 2 makes every odd-numbered record closing. Closing records still count, so 15 records
      // plus 1 pending set-up fill the budget.
      ConnRecord record = testing::conn_record("a", conn, "lorquin/own-messages/1", 1, i % 2);
      record.peer = peer(static_cast<std::uint8_t>(i + 1));
      tables->conns.emplace(100 + i, std::move(record));
    }
  }
  a->pending = 1;
  // One over_budget refusal is counted.
  EXPECT_EQ(t.ask(dial_request(target.to_hex())), dial_failed_message("d", "over_budget"));
  EXPECT_EQ(copy_refusal_counts(*a->refused_total), (RefusalMap{{"over_budget", 1}}));

  // An existing connection to the peer is reported even with the budget full, and starts nothing.
  {
    auto tables = t.node().tables.lock();
    // Record 100 has an even index and so is not closing, which makes it eligible as an existing
    // connection.
    tables->conns.at(100).peer = target.bytes();  // a non-closing record (100 % 2 == 0)
  }
  Json existing = t.ask(dial_request(target.to_hex()));
  EXPECT_EQ(existing["conn"], 100u);
  EXPECT_EQ(existing["existing"], true);
  EXPECT_EQ(existing["path"], "unknown");
  EXPECT_EQ(existing["dial"], "d");
  // Still 1: the existing reply is sent before the budget check and starts no dial.
  EXPECT_EQ(a->pending.load(), 1u);
  a->pending = 0;
  // Clears the pending count and fake records set above.
  t.node().tables.lock()->conns.clear();
}

}  // namespace
}  // namespace p2p
