/*
 * Tests the connection watchers and the "conn.close" command. The pure helpers are checked against
 * case tables. ConnectedTest opens endpoint "a" on a TestNode, binds a library peer and connects
 * the two. Its tests insert records into the node's tables by hand. They then send commands
 * through t.control or t.ask, or spawn watchers on the worker pool. Results are read from the
 * emitted frames, from the tables and from the peer's view of the close.
 */
#include "conn/watchers.h"

#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <mesh/keys.h>

#include "conn/admission.h"
#include "endpoint_test_node.h"
#include "node/node.h"

namespace p2p {
namespace {

using Kind = mesh::CloseCause::Kind;
using testing::parsed;
using testing::TestNode;

// Each case checks both the report and the event built from it, so the reason name is tied to the
// code actually reported, not to the code the library saw.
TEST(ClosedReport, MapsEveryCauseToByAndCode) {
  const struct {
    const char* what;
    mesh::CloseCause cause;
    std::optional<std::uint32_t> local_code;
    std::string_view by;
    std::uint64_t code;
    std::string_view reason;
  } kCases[] = {
      {"peer code 5", {Kind::kPeerApplicationClose, 5, "whatever"}, std::nullopt, "remote", 5,
       "over_budget"},
      {"peer code 42", {Kind::kPeerApplicationClose, 42, ""}, 3, "remote", 42, "unknown"},
      {"peer code 2^62-1", {Kind::kPeerApplicationClose, (1ull << 62) - 1, ""}, std::nullopt,
       "remote", (1ull << 62) - 1, "unknown"},
      {"idle timeout", {Kind::kIdleTimeout, 9, ""}, 3, "timeout", 0, "normal"},
      {"local, record closing with 3", {Kind::kLocalClose, 0, "normal"}, 3, "local", 3,
       "stale_trust"},
      {"local, no closing record", {Kind::kLocalClose, 7, "duplicate"}, std::nullopt, "local", 0,
       "normal"},
      {"transport", {Kind::kOther, 11, ""}, 3, "transport", 0, "normal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ClosedReport report = closed_report(c.cause, c.local_code);
    EXPECT_EQ(report, (ClosedReport{c.by, c.code}));
    const Json event = conn_closed_event(7, report);
    EXPECT_EQ(event["reason"], c.reason);
    EXPECT_EQ(event, (Json{{"type", "conn.closed"}, {"conn", 7u}, {"code", c.code},
                           {"reason", c.reason}, {"by", c.by}}));
  }
}

TEST(PathChange, ReportsOnlyChangesOfKind) {
  using mesh::PathEvent;
  const mesh::TransportAddr relay =
      mesh::RelayAddr{"https://r.example/", mesh::SecretKey::generate().public_key()};
  const mesh::TransportAddr direct1 = mesh::IpAddr(asio::ip::make_address("10.0.0.1"), 1);
  const mesh::TransportAddr direct2 = mesh::IpAddr(asio::ip::make_address("10.0.0.2"), 2);
  const mesh::TransportAddr loop = mesh::IpAddr(asio::ip::make_address("::1"), 3);
  const struct {
    PathEvent event;
    std::optional<std::string> want;
  } kSteps[] = {
      {{PathEvent::Kind::kSelected, {1, direct1}}, "direct"},
      {{PathEvent::Kind::kSelected, {2, direct2}}, std::nullopt},
      {{PathEvent::Kind::kMissed, {}}, std::nullopt},
      {{PathEvent::Kind::kSelected, {3, relay}}, "relay"},
      {{PathEvent::Kind::kSelected, {4, loop}}, "loopback"},
  };
  // Starting from "relay", the first direct selection is a change. The second direct address is
  // the same kind and is not reported.
  std::string last = "relay";  // the path when the watcher started is not reported
  for (const auto& step : kSteps) EXPECT_EQ(path_change(last, step.event), step.want);
  std::string unknown = "unknown";
  // The same relay event compared with "unknown" does report, as happens when no path was selected
  // at subscription.
  EXPECT_EQ(path_change(unknown, kSteps[3].event), "relay");
}

TEST(ConnCloseFields, UnusableValuesReadAsZero) {
  const struct {
    const char* frame;
    std::uint64_t conn;
    std::uint32_t code;
  } kCases[] = {
      {R"({"conn":7,"code":3})", 7, 3},
      {R"({"conn":18446744073709551615,"code":8})", 18446744073709551615ull, 8},
      {R"({"conn":"7","code":9})", 0, 0},
      {R"({"conn":-1,"code":-1})", 0, 0},
      {R"({"conn":7.0,"code":2.5})", 0, 0},
      {R"({"code":"3"})", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(conn_close_target(parsed(c.frame)), c.conn);
    EXPECT_EQ(conn_close_code(parsed(c.frame)), c.code);
  }
}

// Endpoint "a" of a test node with one connection it dialled to a library peer.
class ConnectedTest : public ::testing::Test {
 protected:
  // `dialled` is a's side and `accepted` the peer's side, so a test can close one end and observe
  // the other.
  ConnectedTest()
      : a(testing::open_endpoint(t, "a")), x(t.bind_peer({"lorquin/own-messages/1"})) {
    testing::allow_all(*a, x);
    auto pair = t.connect(a->handle, x, "lorquin/own-messages/1");
    dialled.emplace(std::move(pair.first));
    accepted.emplace(std::move(pair.second));
  }

  TestNode t;
  std::shared_ptr<EndpointState> a;
  mesh::Endpoint x;
  std::optional<mesh::Connection> dialled;
  std::optional<mesh::Connection> accepted;
};

TEST_F(ConnectedTest, ConnCloseClosesOnceWithTheFirstCodeAndAnswersUnknownIds) {
  // The record is inserted by hand under id 7; no admission runs.
  t.node().tables.lock()->conns.emplace(
      7, testing::conn_record("a", *dialled, "lorquin/own-messages/1", kInitiatorLocal));

  t.control(parsed(R"({"type":"conn.close","conn":7,"code":3})"));
  // The second close, with code 1, must be ignored because the record is already closing.
  t.control(parsed(R"({"type":"conn.close","conn":7,"code":1})"));
  {
    auto tables = t.node().tables.lock();
    EXPECT_EQ(tables->conns.at(7).closing, 1u);
    EXPECT_EQ(tables->conns.at(7).close_code, 3u);
  }
  // The peer receives code 3 with its name, showing that the first code, not the second, reached
  // the wire.
  EXPECT_EQ(t.run_on_workers(testing::closed(*accepted)),
            (mesh::CloseCause{Kind::kPeerApplicationClose, 3, "stale_trust"}));

  // A frame without "conn" and one with a string id both target id 0 and get the same error.
  for (const char* frame : {R"({"type":"conn.close"})", R"({"type":"conn.close","conn":"7"})"}) {
    EXPECT_EQ(t.ask(parsed(frame)), parsed(R"({"type":"error","about":"conn.close",
                                                "code":"unknown_conn","conn":0})"));
  }
  EXPECT_EQ(t.ask(parsed(R"({"type":"conn.close","conn":8,"code":2})")),
            parsed(R"({"type":"error","about":"conn.close","code":"unknown_conn","conn":8})"));
  // Leaves the table empty before the fixture's connections and node are torn down.
  t.node().tables.lock()->conns.clear();
}

TEST_F(ConnectedTest, WatchConnClosedRemovesTheRecordAndItsStreamsBeforeReporting) {
  {
    auto tables = t.node().tables.lock();
    tables->conns.emplace(
        5, testing::conn_record("a", *dialled, "lorquin/own-messages/1", kInitiatorLocal));
    // Streams 1 and 2 belong to connection 5. Stream 3 belongs to a connection 6 that has no
    // record, so only the first two may be removed.
    tables->streams[1].conn = 5;
    tables->streams[2].conn = 5;
    tables->streams[3].conn = 6;
  }
  asio::co_spawn(t.workers(), watch_conn_closed(t.shared(), a, 5, *dialled), asio::detached);
  // Closing from the peer's side makes the cause a peer application close, reported with
  // "by":"remote" and the peer's code 42.
  accepted->close(42, "bye");
  EXPECT_EQ(t.next(), parsed(R"({"type":"conn.closed","conn":5,"code":42,"reason":"unknown",
                                 "by":"remote"})"));
  // By the time the event has arrived the tables must already be changed, since the record is
  // removed before the frame is sent.
  auto tables = t.node().tables.lock();
  EXPECT_TRUE(tables->conns.empty());
  ASSERT_EQ(tables->streams.size(), 1u);
  EXPECT_TRUE(tables->streams.contains(3));
  tables->streams.clear();
}

TEST_F(ConnectedTest, WatchConnPathEndsOnceTheConnectionIsGone) {
  auto ended = std::make_shared<std::promise<void>>();
  asio::co_spawn(t.workers(), watch_conn_path(t.shared(), 5, follow_conn_path(*dialled)),
                 [ended](std::exception_ptr) { ended->set_value(); });
  // The watcher may end only after the connection is closed and no handle remains. PathFollow
  // keeps none, so resetting `dialled` releases the last one.
  accepted->close(0, "normal");
  EXPECT_EQ(t.run_on_workers(testing::closed(*dialled)).kind,
            mesh::CloseCause::Kind::kPeerApplicationClose);
  dialled.reset();  // the test's last handle of the closed connection
  // The ten-second bound turns a watcher that never ends into a test failure instead of a hang.
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace p2p
