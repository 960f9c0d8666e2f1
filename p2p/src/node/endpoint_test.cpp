/*
 * Tests the endpoint code at two levels: the request checks, relay URL parsing, home-relay choice
 * and socket text are called directly, while opening, closing and relay watching run through a
 * TestNode that takes control frames and hands back queued messages. The table-driven cases wrap
 * each row in SCOPED_TRACE so that a failure names its row. report_home_relay_changes is fed a
 * scripted address source instead of a library watch, so exact sequences of changes can be
 * asserted. The close test places hand-built connection records in the tables to check which ones
 * the command marks.
 */
#include "node/endpoint.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>
#include <mesh/keys.h>

#include "endpoint_test_node.h"
#include "ipc/json.h"
#include "node/node.h"
#include "request_edits.h"

namespace p2p {
namespace {

using nlohmann::json;

// The smallest request that passes every check: own purpose, direct paths, one own identifier and
// no relays. Each case changes one or two members of it.
json good_request() {
  return json{{"type", "endpoint.open"},
              {"endpoint", "main"},
              {"purpose", "own"},
              {"paths", "direct"},
              {"alpns", {"lorquin/own-pair/1"}}};
}

// Takes the name the way the handler would: a missing or non-string "endpoint" becomes an empty
// name, which fails the name check. A passing request yields the empty code.
std::string_view failure(const json& request, bool loopback_flag = false) {
  const json* name = request.contains("endpoint") ? &request["endpoint"] : nullptr;
  std::string text = name != nullptr && name->is_string() ? name->get<std::string>() : "";
  return check_open_request(request, text, loopback_flag).code();
}

using testing::allow_all;
using testing::closed;
using testing::conn_record;
using testing::open_endpoint;
using testing::TestNode;
using testing::with;
using testing::without;

// Rows with two bad members pin down the order of the checks: a bad purpose together with bad
// paths must give "bad_purpose".
TEST(CheckOpenRequest, FirstFailingCheckWins) {
  const json ok = good_request();
  // Each row holds a label, a request, the loopback flag and the expected code, "" for success.
  // "team:" plus 129 bytes goes past the team id limit, and 495 extra bytes make the relay URL 513
  // bytes, one over 512.
  const struct {
    const char* what;
    json request;
    bool loopback_flag;
    std::string_view code;
  } kCases[] = {
      {"valid", ok, false, ""},
      {"no endpoint", without(ok, "endpoint"), false, "bad_endpoint"},
      {"number endpoint", with(ok, "endpoint", 7), false, "bad_endpoint"},
      {"160 bytes", with(ok, "endpoint", std::string(160, 'a')), false, ""},
      {"161 bytes", with(ok, "endpoint", std::string(161, 'a')), false, "bad_endpoint"},
      {"all allowed bytes", with(ok, "endpoint", "aZ09:._-"), false, ""},
      {"space", with(ok, "endpoint", "a b"), false, "bad_endpoint"},
      {"slash", with(ok, "endpoint", "a/b"), false, "bad_endpoint"},
      {"non-ascii", with(ok, "endpoint", "caf\xC3\xA9"), false, "bad_endpoint"},
      {"bad purpose first", with(with(ok, "purpose", "Own"), "paths", "x"), false, "bad_purpose"},
      {"no purpose", without(ok, "purpose"), false, "bad_purpose"},
      {"team: empty", with(ok, "purpose", "team:"), false, "bad_purpose"},
      {"team 129", with(ok, "purpose", "team:" + std::string(129, 'x')), false, "bad_purpose"},
      {"team bad byte", with(ok, "purpose", "team:a b"), false, "bad_purpose"},
      {"bad paths", with(ok, "paths", "Direct"), false, "bad_paths"},
      {"loopback without flag", with(ok, "paths", "loopback"), false, "loopback_needs_flag"},
      {"direct with flag", ok, true, "loopback_only"},
      {"loopback_only before paths_not_allowed",
       with(with(ok, "purpose", "team:x"), "paths", "direct"), true, "loopback_only"},
      {"team relay with flag", with(with(ok, "purpose", "team:x"), "paths", "relay"), true,
       "loopback_only"},
      {"team direct", with(ok, "purpose", "team:x"), false, "paths_not_allowed"},
      {"team direct with local network",
       with(with(ok, "purpose", "team:x"), "localNetwork", true), false, "paths_not_allowed"},
      {"local network as string is off",
       with(with(ok, "paths", "relay"), "localNetwork", "true"), false, "bad_relays"},
      {"local network needs direct",
       with(with(ok, "paths", "relay"), "localNetwork", true), false,
       "local_network_needs_direct"},
      {"local network on direct own", with(ok, "localNetwork", true), false, ""},
      {"local network on loopback",
       with(with(ok, "paths", "loopback"), "localNetwork", true), true,
       "local_network_needs_direct"},
      {"alpns absent", without(ok, "alpns"), false, "bad_alpns"},
      {"alpns not array", with(ok, "alpns", "lorquin/own-pair/1"), false, "bad_alpns"},
      {"alpns empty", with(ok, "alpns", json::array()), false, "bad_alpns"},
      {"alpns 8", with(ok, "alpns", json(std::vector<std::string>(8, "lorquin/own-pair/1"))), false,
       ""},
      {"alpns 9", with(ok, "alpns", json(std::vector<std::string>(9, "lorquin/own-pair/1"))), false,
       "bad_alpns"},
      {"alpns number", with(ok, "alpns", {"lorquin/own-pair/1", 3}), false, "bad_alpns"},
      {"alpns other purpose", with(ok, "alpns", {"lorquin/team-messages/1"}), false, "bad_alpns"},
      {"alpns unversioned", with(ok, "alpns", {"lorquin/own-pair"}), false, "bad_alpns"},
      {"relays string on direct", with(ok, "relays", "https://r.example/"), false, ""},
      {"relays string on relay", with(with(ok, "paths", "relay"), "relays", "https://r/"), false,
       "bad_relays"},
      {"four relays", with(ok, "relays", {"https://a/", "https://b/", "https://c/", "https://d/"}),
       false, "bad_relays"},
      {"relay not a string", with(ok, "relays", {3}), false, "bad_relays"},
      {"relay over 512 bytes", with(ok, "relays", {"https://r.example/" + std::string(495, 'a')}),
       false, "bad_relays"},
      {"relay with query", with(ok, "relays", {"https://r.example/?q"}), false, "bad_relays"},
      {"http relay", with(ok, "relays", {"http://r.example/"}), false, "bad_relays"},
      {"relay with a user", with(ok, "relays", {"https://u@r.example/"}), false, "bad_relays"},
      {"relay with a fragment", with(ok, "relays", {"https://r.example/#f"}), false,
       "bad_relays"},
      {"loopback with a relay",
       with(with(ok, "paths", "loopback"), "relays", {"https://r.example/"}), true, "bad_relays"},
      {"relay paths with a relay", with(with(ok, "paths", "relay"), "relays", {"https://r.example/"}),
       false, ""},
  };
  // SCOPED_TRACE adds the row's label to any failure inside this iteration.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(c.request, c.loopback_flag), c.code);
  }
}

// The key is checked after the request and the name: anything but the 43-character text of 32
// bytes is "bad_secret".
TEST(OpenEndpoint, EverySecretKeyButACanonicalTextIsBadSecret) {
  TestNode t;
  // Every row below changes this valid text just enough to break its canonical form: padding, one
  // character short, one character long, or the spare bits set.
  const std::string key = testing::new_secret_text();
  const struct {
    const char* what;
    json secret;  // null: no "secretKey" member
  } kCases[] = {
      {"no secret", nullptr},
      {"numeric secret", 7},
      {"secret with pad", key + "="},
      {"secret of 42", key.substr(0, 42)},
      {"secret of 44", key + "A"},
      {"secret with spare bits set", key.substr(0, 42) + "B"},
  };
  // All rows use the name "e". No failed open registers it, so the open after the loop still finds
  // the name free.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    json request = testing::open_request("e");
    if (c.secret.is_null()) {
      request.erase("secretKey");
    } else {
      request["secretKey"] = c.secret;
    }
    // The expected text shows that the failure event holds only code, endpoint and type.
    EXPECT_EQ(write_json(t.ask(request)),
              R"({"code":"bad_secret","endpoint":"e","type":"endpoint.failed"})");
  }
  // The canonical text opens the endpoint.
  EXPECT_EQ(t.ask(with(testing::open_request("e"), "secretKey", key))["type"], "endpoint.ready");
}

// The four identifiers include a repeat, to show how order_alpn_list drops and reorders them.
TEST(CheckOpenRequest, ValuesOfAGoodRequest) {
  json request = good_request();
  request["alpns"] = {"lorquin/own-messages/1", "lorquin/own-pair/1", "lorquin/own-messages/2",
                      "lorquin/own-pair/1"};
  request["localNetwork"] = true;
  auto result = check_open_request(request, "main", false);
  ASSERT_TRUE(result.ok()) << result.code();
  const OpenRequest& open = result.value();
  EXPECT_EQ(open.name, "main");
  EXPECT_EQ(open.purpose, Purpose::own);
  EXPECT_EQ(open.paths, PathsMode::direct);
  EXPECT_TRUE(open.local_network);
  // own-pair/1, given twice, appears once, and own-messages/2 comes ahead of own-messages/1.
  EXPECT_EQ(open.alpns, (std::vector<std::string>{"lorquin/own-messages/2",
                                                  "lorquin/own-messages/1", "lorquin/own-pair/1"}));
  // No "relays" member gives an empty list, which direct paths accept.
  EXPECT_TRUE(open.relays.empty());
}

TEST(NextRelayUrl, KeepsOnlyPlainHttpsUrlsInCanonicalForm) {
  const struct {
    json entry;
    std::optional<std::string> want;
  } kCases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"HTTPS://Relay.EXAMPLE.com:443/", "https://relay.example.com/"},
      {"https://relay.example.com:8443/x/../", "https://relay.example.com:8443/"},
      {"https://[::1]:4433", "https://[::1]:4433/"},
      {"https:relay.example.com", "https://relay.example.com/"},
      {"https://r.example/" + std::string(494, 'a'), "https://r.example/" + std::string(494, 'a')},
      {"https://r.example/" + std::string(495, 'a'), std::nullopt},  // 513 bytes
      {"http://relay.example.com/", std::nullopt},
      {"https://user@relay.example.com/", std::nullopt},
      {"https://:pw@relay.example.com/", std::nullopt},
      {"https://relay.example.com/?", std::nullopt},
      {"https://relay.example.com/#", std::nullopt},
      {"https://", std::nullopt},
      {"relay.example.com", std::nullopt},
      {42, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(next_relay_url(c.entry), c.want);
  }
  EXPECT_EQ(collect_relay_urls(json{"https://a/", "https://b"}),
            (std::vector<std::string>{"https://a/", "https://b/"}));
  EXPECT_EQ(collect_relay_urls(json{"https://a/", "http://b"}), std::nullopt);
}

TEST(EndpointAddresses, HomeRelayIsTheFirstRelayAndSocketsHaveTheirTextForm) {
  const mesh::EndpointId id = mesh::SecretKey::generate().public_key();
  const mesh::IpAddr v4(asio::ip::make_address("127.0.0.1"), 4433);
  const mesh::IpAddr v6(asio::ip::make_address("::1"), 80);
  // A set holding no relay address, empty or IPs only, gives none.
  EXPECT_EQ(home_relay_of({}), std::nullopt);
  EXPECT_EQ(home_relay_of({v4, v6}), std::nullopt);
  // The first relay in set order wins even when a second is present.
  EXPECT_EQ(home_relay_of({v4, mesh::RelayAddr{"https://a/", id}, mesh::RelayAddr{"https://b/", id}}),
            "https://a/");
  EXPECT_EQ(socket_text(v4), "127.0.0.1:4433");
  EXPECT_EQ(socket_text(v6), "[::1]:80");
}

// An address source that yields `values` in turn, then ends.
AddressSource scripted(std::deque<std::optional<mesh::AddrSet>> values) {
  // The deque is shared by every copy of the lambda, so all copies consume one sequence. Once it
  // is empty the source yields none, which ends the loop.
  auto left = std::make_shared<std::deque<std::optional<mesh::AddrSet>>>(std::move(values));
  return [left]() -> asio::awaitable<std::optional<mesh::AddrSet>> {
    if (left->empty()) co_return std::nullopt;
    std::optional<mesh::AddrSet> next = std::move(left->front());
    left->pop_front();
    co_return next;
  };
}

TEST(WatchHomeRelay, ReportsOnlyChangesOfTheHomeRelay) {
  testing::TestNode t;
  const mesh::EndpointId id = mesh::SecretKey::generate().public_key();
  const mesh::IpAddr ip1(asio::ip::make_address("127.0.0.1"), 1);
  const mesh::IpAddr ip2(asio::ip::make_address("127.0.0.1"), 2);
  const mesh::RelayAddr a{"https://a/", id};
  const mesh::RelayAddr b{"https://b/", id};
  t.run_on_workers(report_home_relay_changes(
      t.shared(), "e", "https://a/",
      scripted({mesh::AddrSet{a, ip1}, mesh::AddrSet{a, ip2},  // IP change only: nothing
                mesh::AddrSet{b, a}, mesh::AddrSet{ip1}, mesh::AddrSet{ip2},
                mesh::AddrSet{a}})));
  EXPECT_EQ(write_json(t.next()), R"({"endpoint":"e","homeRelay":"https://b/","type":"endpoint.relay"})");
  EXPECT_EQ(write_json(t.next()), R"({"endpoint":"e","homeRelay":null,"type":"endpoint.relay"})");
  EXPECT_EQ(write_json(t.next()), R"({"endpoint":"e","homeRelay":"https://a/","type":"endpoint.relay"})");
  // Nothing else was queued: the next message is the reply to this status request.
  EXPECT_EQ(t.ask(json{{"type", "status"}})["type"], "status");
}

TEST(WatchHomeRelay, EndsSilentlyWhenTheEndpointCloses) {
  testing::TestNode t;
  t.control(testing::open_request("e"));
  // Takes the endpoint.ready event off the queue, whose homeRelay is null here.
  EXPECT_EQ(t.next()["homeRelay"], nullptr);
  std::shared_ptr<EndpointState> endpoint = find_endpoint(t.node(), "e");
  ASSERT_TRUE(endpoint);
  // A watch of its own, started from nothing reported, like the one open_endpoint hands to the
  // watcher.
  auto watch = std::make_shared<mesh::AddressWatch>(endpoint->handle.watch_addr());
  auto watched = asio::co_spawn(
      t.workers(), watch_home_relay(t.shared(), endpoint, watch, std::nullopt), asio::use_future);
  t.run_on_workers(close_endpoint_handle(endpoint));
  // The library close must end the watch with none, so the watcher finishes within the deadline.
  ASSERT_EQ(watched.wait_for(testing::kTestDeadline), std::future_status::ready);
  // The status reply comes next, which shows the watcher queued no endpoint.relay on its way out.
  EXPECT_EQ(t.ask(json{{"type", "status"}})["type"], "status");
}

TEST(EndpointCloseCommand, ClosesItsConnectionsWithCodeZero) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open_endpoint(t, "a");
  mesh::Endpoint peer = t.bind_peer({"lorquin/own-pair/1"});
  allow_all(*a, peer);
  auto conn = t.connect(a->handle, peer, "lorquin/own-pair/1");
  {
    auto tables = t.node().tables.lock();
    // Record 1 belongs to "a" and already has close code 8. Record 2 belongs to "ab", whose name
    // only starts with "a".
    tables->conns.emplace(1, conn_record("a", conn.first, "lorquin/own-pair/1", 1, 1));
    tables->conns.at(1).close_code = 8;
    tables->conns.emplace(2, conn_record("ab", conn.first, "lorquin/own-pair/1", 1));
  }
  EXPECT_EQ(write_json(t.ask(Json{{"type", "endpoint.close"}, {"endpoint", "a"}})),
            R"({"endpoint":"a","type":"endpoint.closed"})");
  {
    auto tables = t.node().tables.lock();
    // Record 1 is marked closing and its code 8 is overwritten with the normal code 0; record 2 is
    // untouched, which shows the names are matched exactly.
    EXPECT_EQ(tables->conns.at(1).closing, 1u);
    EXPECT_EQ(tables->conns.at(1).close_code, 0u);
    EXPECT_EQ(tables->conns.at(2).closing, 0u);
    EXPECT_TRUE(tables->endpoints.empty());
  }
  // The connection in conn.second is closed with code 0 and reason "normal", the result of the
  // normal close code set by the command.
  mesh::CloseCause cause = t.run_on_workers(closed(conn.second));
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, "normal");
  // On a loaded machine the library close can outlast the command's wait; the test node closes
  // only the endpoints still in the table, so wait for this one here.
  t.run_on_workers(close_endpoint_handle(a));
}

}  // namespace
}  // namespace p2p
