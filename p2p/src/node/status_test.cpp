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

using testing::allow_all;
using testing::conn_record;
using testing::open_endpoint;
using testing::parsed;
using testing::TestNode;

TEST(StatusCommand, EchoesIdAndListsNoEndpoint) {
  TestNode t;
  EXPECT_EQ(write_json(t.ask(Json{{"type", "status"}})),
            R"({"endpoints":[],"id":null,"type":"status"})");
  EXPECT_EQ(write_json(t.ask(parsed(R"({"type":"status","id":{"a":[1]}})"))),
            R"({"endpoints":[],"id":{"a":[1]},"type":"status"})");
}

TEST(StatusCommand, FreshEndpointThenCountsConnsStreamsAndRefusals) {
  TestNode t;
  std::shared_ptr<EndpointState> a = open_endpoint(t, "a");
  ASSERT_TRUE(a);
  const std::string id_hex = a->id.to_hex();
  EXPECT_EQ(write_json(t.ask(parsed(R"({"type":"status","id":7})"))),
            R"({"endpoints":[{"conns":0,"endpoint":"a","endpointId":")" + id_hex +
                R"(","generation":0,"pending":0,"refused":{},"streams":0}],"id":7,"type":"status"})");

  std::shared_ptr<EndpointState> b = open_endpoint(t, "b");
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

}  // namespace
}  // namespace p2p
