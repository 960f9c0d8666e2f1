#include "node/status.h"

#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <mesh/encoding.h>

#include "endpoint_test_node.h"
#include "ipc/json.h"
#include "node/endpoint.h"
#include "node/node.h"

namespace p2p {
namespace {

using testing::open_request;
using testing::TestNode;

Json parsed(std::string_view text) { return parse_json(text).value(); }

// Opens a loopback endpoint through its command and returns its record.
std::shared_ptr<EndpointState> open(TestNode& t, const std::string& name) {
  Json ready = t.ask(open_request(name));
  EXPECT_EQ(ready["type"], "endpoint.ready") << ready.dump();
  return find_endpoint(t.node(), name);
}

ConnRecord conn_record(const std::string& endpoint, mesh::Connection connection,
                       std::string alpn, std::uint8_t initiator, std::uint32_t closing = 0) {
  const PeerId peer = connection.remote_id().bytes();
  return ConnRecord{.endpoint = endpoint,
                    .connection = std::move(connection),
                    .alpn = std::move(alpn),
                    .closing = closing,
                    .close_code = 0,
                    .peer = peer,
                    .open_streams = 0,
                    .strikes = 0,
                    .initiator = initiator,
                    .paired = false};
}

// Lets `endpoint` dial `peer` with every protocol of its purpose.
void allow_all(const EndpointState& endpoint, const mesh::Endpoint& peer) {
  endpoint.gate->lock()->allow[peer.public_key().bytes()] = endpoint.alpns;
}

asio::awaitable<mesh::CloseCause> closed(mesh::Connection conn) { co_return co_await conn.closed(); }

TEST(StatusCommand, EchoesIdAndListsNoEndpoint) {
  TestNode t;
  EXPECT_EQ(write_json(t.ask(Json{{"type", "status"}})),
            R"({"endpoints":[],"id":null,"type":"status"})");
  EXPECT_EQ(write_json(t.ask(parsed(R"({"type":"status","id":{"a":[1]}})"))),
            R"({"endpoints":[],"id":{"a":[1]},"type":"status"})");
}

TEST(StatusCommand, FreshEndpointThenCountsConnsStreamsAndRefusals) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open(t, "a");
  ASSERT_TRUE(a);
  const std::string id_hex = a->id.to_hex();
  EXPECT_EQ(write_json(t.ask(parsed(R"({"type":"status","id":7})"))),
            R"({"endpoints":[{"conns":0,"endpoint":"a","endpointId":")" + id_hex +
                R"(","generation":0,"pending":0,"refused":{},"streams":0}],"id":7,"type":"status"})");

  std::shared_ptr<EndpointState> b = open(t, "b");
  mesh::Endpoint peer = t.bind_peer({"lorquin/own-pair/1"});
  allow_all(*a, peer);
  mesh::Connection conn = t.connect(a->handle, peer, "lorquin/own-pair/1").first;
  {
    auto tables = t.node().tables.lock();
    tables->conns.emplace(1, conn_record("a", conn, "lorquin/own-pair/1", 1));
    tables->conns.emplace(2, conn_record("a", conn, "lorquin/own-pair/1", 0, /*closing=*/1));
    tables->conns.emplace(3, conn_record("b", conn, "lorquin/own-pair/1", 0));
    // Streams 1 and 3 belong to a's conns, 5 to b's, 7 to a connection record already gone.
    for (auto [stream, conn_id] : {std::pair{1u, 1u}, {3u, 2u}, {5u, 3u}, {7u, 99u}}) {
      StreamRecord record;
      record.conn = conn_id;
      tables->streams.emplace(stream, std::move(record));
    }
  }
  count_refusal(*a, "not_allowed");
  count_refusal(*a, "not_allowed");
  count_refusal(*a, "duplicate");
  a->pending = 2;
  EXPECT_EQ(count_endpoint_conns(t.node(), "a"), 2u);
  EXPECT_EQ(count_endpoint_conns(t.node(), "b"), 1u);
  EXPECT_EQ(count_endpoint_conns(t.node(), "c"), 0u);

  Json reply = t.ask(Json{{"type", "status"}});
  ASSERT_EQ(reply["endpoints"].size(), 2u);
  for (const Json& entry : reply["endpoints"]) {
    if (entry["endpoint"] == "a") {
      EXPECT_EQ(write_json(entry), R"({"conns":2,"endpoint":"a","endpointId":")" + id_hex +
                                       R"(","generation":0,"pending":2,)"
                                       R"("refused":{"duplicate":1,"not_allowed":2},"streams":2})");
    } else {
      EXPECT_EQ(entry["conns"], 1u);
      EXPECT_EQ(entry["streams"], 1u);
      EXPECT_EQ(entry["refused"], Json::object());
    }
  }
}

TEST(ReportRefusals, ReportsOnlyNewCountsAndOnlyForEndpointsWithRefusals) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open(t, "a");
  std::shared_ptr<EndpointState> quiet = open(t, "quiet");
  count_refusal(*a, "not_allowed");
  asio::co_spawn(t.workers(), report_refusals_every(t.shared(), std::chrono::milliseconds(20)),
                 asio::detached);
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"not_allowed":1},"endpoint":"a","type":"refused"})");
  count_refusal(*a, "over_budget");
  count_refusal(*a, "over_budget");
  // Messages come out in order: nothing for "quiet" in between, and the first count is not
  // repeated.
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"over_budget":2},"endpoint":"a","type":"refused"})");
  EXPECT_EQ(copy_refusal_counts(*a->refused_total),
            (RefusalMap{{"not_allowed", 1}, {"over_budget", 2}}));
  count_refusal(*quiet, "duplicate");
  EXPECT_EQ(write_json(t.next()),
            R"({"counts":{"duplicate":1},"endpoint":"quiet","type":"refused"})");
}

TEST(AllowSetCommand, ClosesWhatTheNewListNoLongerAllows) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open(t, "a");
  mesh::Endpoint x = t.bind_peer({"lorquin/own-messages/1", "lorquin/own-pair/1"});
  mesh::Endpoint y = t.bind_peer({"lorquin/own-messages/1", "lorquin/own-pair/1"});
  allow_all(*a, x);
  allow_all(*a, y);
  auto listed = t.connect(a->handle, x, "lorquin/own-messages/1");
  auto pairing = t.connect(a->handle, y, "lorquin/own-pair/1");
  auto unlisted = t.connect(a->handle, y, "lorquin/own-messages/1");
  {
    auto tables = t.node().tables.lock();
    tables->conns.emplace(1, conn_record("a", listed.first, "lorquin/own-messages/1", 1));
    // Recorded as opened by the peer: only the pairing switch lets it stay.
    tables->conns.emplace(2, conn_record("a", pairing.first, "lorquin/own-pair/1", 0));
    tables->conns.emplace(3, conn_record("a", unlisted.first, "lorquin/own-messages/1", 0));
    // Already closing, and of another endpoint: neither is looked at.
    tables->conns.emplace(4, conn_record("a", unlisted.first, "lorquin/own-messages/1", 0, 1));
    tables->conns.at(4).close_code = 7;
    tables->conns.emplace(5, conn_record("b", unlisted.first, "lorquin/own-messages/1", 0));
  }
  auto allow_set = [&](std::uint64_t generation, bool pairing_on) {
    Json request = parsed(R"({"type":"allow.set","endpoint":"a","closeCodes":{")" +
                          y.public_key().to_hex() + R"(":2},"peers":[{"endpointId":")" +
                          x.public_key().to_hex() +
                          R"(","alpns":["lorquin/own-messages/1"]}]})");
    request["generation"] = generation;
    request["pairing"] = pairing_on;
    return write_json(t.ask(request));
  };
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
  EXPECT_EQ(t.ask(Json{{"type", "status"}})["endpoints"][0]["generation"], 2u);
}

TEST(EndpointCloseCommand, ClosesItsConnectionsWithCodeZero) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open(t, "a");
  mesh::Endpoint peer = t.bind_peer({"lorquin/own-pair/1"});
  allow_all(*a, peer);
  auto conn = t.connect(a->handle, peer, "lorquin/own-pair/1");
  {
    auto tables = t.node().tables.lock();
    tables->conns.emplace(1, conn_record("a", conn.first, "lorquin/own-pair/1", 1, 1));
    tables->conns.at(1).close_code = 8;
    tables->conns.emplace(2, conn_record("ab", conn.first, "lorquin/own-pair/1", 1));
  }
  EXPECT_EQ(write_json(t.ask(Json{{"type", "endpoint.close"}, {"endpoint", "a"}})),
            R"({"endpoint":"a","type":"endpoint.closed"})");
  {
    auto tables = t.node().tables.lock();
    EXPECT_EQ(tables->conns.at(1).closing, 1u);
    EXPECT_EQ(tables->conns.at(1).close_code, 0u);
    EXPECT_EQ(tables->conns.at(2).closing, 0u);
    EXPECT_TRUE(tables->endpoints.empty());
  }
  mesh::CloseCause cause = t.run_on_workers(closed(conn.second));
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, "normal");
}

}  // namespace
}  // namespace p2p
