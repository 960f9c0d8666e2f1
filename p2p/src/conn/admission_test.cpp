/*
 * Tests admission's pure helpers and decide_admission against a test node. A fixture opens an own
 * endpoint "a" with one real connection. Each test fills the tables with ConnRecords that share
 * that handle, calls decide_admission under the tables lock and checks both the result and the
 * table afterwards. Table-driven tests clear conns between rows, and TearDown clears it again so
 * records left closing do not carry over.
 */
#include "conn/admission.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mesh/encoding.h>

#include "endpoint_test_node.h"
#include "node/node.h"
#include "peer_ids.h"

namespace p2p {
namespace {

using testing::conn_record;
using testing::peer;
using testing::TestNode;

constexpr const char* kMessages = "lorquin/own-messages/1";

// An own loopback endpoint "a" and one real connection whose handle the records share.
class AdmissionTest : public ::testing::Test {
 protected:
  // allow_all lets "a" and the bound peer x reach each other, and conn holds the handshaken
  // connection from a to x.
  void SetUp() override {
    a = testing::open_endpoint(t, "a");
    mesh::Endpoint x = t.bind_peer({kMessages});
    testing::allow_all(*a, x);
    conn.emplace(t.connect(a->handle, x, kMessages).first);
  }
  void TearDown() override { t.node().tables.lock()->conns.clear(); }

  // Overriding the peer lets one real connection stand in for connections of many different peers.
  ConnRecord record(const PeerId& p, std::uint8_t initiator, std::uint32_t closing = 0) {
    ConnRecord r = conn_record("a", *conn, kMessages, initiator, closing);
    r.peer = p;
    return r;
  }

  // The path is always "loopback", and the lock is held for the whole call, as decide_admission
  // requires.
  Admission decide(const PeerId& p, std::uint8_t initiator, std::string alpn = kMessages,
                   std::optional<Json> dial = std::nullopt) {
    auto tables = t.node().tables.lock();
    return decide_admission(*tables, t.node(), *a, *conn, alpn, p, "loopback", initiator, dial);
  }

  TestNode t;
  std::shared_ptr<EndpointState> a;
  std::optional<mesh::Connection> conn;
};

// Each pair of calls is one crossed duplicate seen from both ends, and exactly one end keeps it.
TEST(NewCrossedConnSurvives, BothEndsKeepTheConnectionTheSmallerIdDialled) {
  const PeerId small = peer(1), big = peer(2);
  // At the smaller end its own dial survives and the peer's does not; at the larger end the
  // connection from the smaller id (remote there) survives.
  EXPECT_TRUE(new_crossed_conn_survives(small, big, kInitiatorLocal));
  EXPECT_FALSE(new_crossed_conn_survives(small, big, kInitiatorRemote));
  EXPECT_FALSE(new_crossed_conn_survives(big, small, kInitiatorLocal));
  EXPECT_TRUE(new_crossed_conn_survives(big, small, kInitiatorRemote));
  // Big-endian order: the first differing byte decides.
  PeerId lower = peer(0xff), higher = peer(0);
  // lower is 00 ff ff…, higher is 01 00 00…: every later byte favours higher-than-lower the other
  // way, yet the first byte decides.
  lower[0] = 0;
  higher[0] = 1;
  EXPECT_TRUE(new_crossed_conn_survives(lower, higher, kInitiatorLocal));
}

TEST(RefusalReasonForCode, NamesTheReasonOfEachCode) {
  // Indexed by close code: 0 gives endpoint_closed, 4 protocol_retired, 5 over_budget, 7
  // duplicate, and every other code not_allowed.
  const std::string_view kWant[] = {"endpoint_closed", "not_allowed", "not_allowed",
                                    "not_allowed",     "protocol_retired", "over_budget",
                                    "not_allowed",     "duplicate",   "not_allowed",
                                    "not_allowed"};
  for (std::uint32_t code = 0; code < 10; ++code) {
    EXPECT_EQ(refusal_reason_for_code(code), kWant[code]) << code;
  }
}

TEST_F(AdmissionTest, DuplicatesOfOnePeerAreResolvedTheSameWayAtBothEnds) {
  // peer(0) is below every real id and peer(0xff) above: the endpoint's id lies between them.
  const PeerId below = peer(0), above = peer(0xff);
  const struct {
    const char* what;
    PeerId peer;
    std::uint8_t old_initiator;
    std::uint32_t old_closing;
    std::uint8_t new_initiator;
    bool admitted;
    // 7 is kCloseDuplicate, set when admission replaces the old record. A row with 0 leaves the
    // record as it was.
    std::uint32_t old_code;  // the old record's close code afterwards (closing when 7)
  } kCases[] = {
      {"same initiator, local: replaced", above, kInitiatorLocal, 0, kInitiatorLocal, true, 7},
      {"same initiator, remote: replaced", below, kInitiatorRemote, 0, kInitiatorRemote, true, 7},
      {"own id smaller, new local wins", above, kInitiatorRemote, 0, kInitiatorLocal, true, 7},
      {"own id smaller, new remote loses", above, kInitiatorLocal, 0, kInitiatorRemote, false, 0},
      {"own id larger, new local loses", below, kInitiatorRemote, 0, kInitiatorLocal, false, 0},
      {"own id larger, new remote wins", below, kInitiatorLocal, 0, kInitiatorRemote, true, 7},
      {"a closing record is no duplicate", below, kInitiatorRemote, 1, kInitiatorLocal, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    a->gate->lock()->allow[c.peer] = {kMessages};
    // Id 1000 is a fixed id for the old record, so it can be looked up afterwards.
    t.node().tables.lock()->conns.emplace(1000, record(c.peer, c.old_initiator, c.old_closing));
    const Admission got = decide(c.peer, c.new_initiator);
    auto tables = t.node().tables.lock();
    EXPECT_EQ(got.id != 0, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(got.refusal_code, kCloseDuplicate);
    }
    const ConnRecord& old = tables->conns.at(1000);
    // The old record ends up closing when it was closing already or was replaced.
    EXPECT_EQ(old.closing, c.old_closing != 0 || c.old_code == kCloseDuplicate ? 1u : 0u);
    EXPECT_EQ(old.close_code, c.old_code);
    // An admission adds exactly one record, and a refusal adds none.
    EXPECT_EQ(tables->conns.size(), c.admitted ? 2u : 1u);
    tables->conns.clear();
  }
}

// Own id is larger than peer(0), so the new local dial loses to the remote record 41. The answer
// is record 41's event, with path "unknown" and the host's dial value echoed back.
TEST_F(AdmissionTest, ALosingDialIsAnsweredWithTheKeptConnection) {
  const PeerId below = peer(0);
  a->gate->lock()->allow[below] = {kMessages};
  t.node().tables.lock()->conns.emplace(41, record(below, kInitiatorRemote));
  const Admission got = decide(below, kInitiatorLocal, kMessages, Json("my-dial"));
  EXPECT_EQ(got.id, 0u);
  EXPECT_EQ(got.refusal_code, kCloseDuplicate);
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(*got.answer, (Json{{"type", "conn.opened"}, {"conn", 41u}, {"endpoint", "a"},
                               {"endpointId", mesh::hex_encode(below)}, {"alpn", kMessages},
                               {"path", "unknown"}, {"initiator", "remote"},
                               {"dial", "my-dial"}, {"existing", true}}));
}

TEST_F(AdmissionTest, GateEndpointPairingAndBudgetChecks) {
  const PeerId listed = peer(0x10), newer = peer(0x11), stranger = peer(0x12);
  {
    auto gate = a->gate->lock();
    gate->allow[listed] = {kMessages, "lorquin/own-pair/1"};
    gate->allow[newer] = {"lorquin/own-messages/2"};
  }
  const struct {
    const char* what;
    PeerId peer;
    std::uint8_t initiator;
    std::string alpn;
    bool pairing;
    // 99 is an out-of-band marker for admitted, chosen so it is not mistaken for a close code.
    std::uint32_t code;  // 99: admitted
    bool paired;
  } kCases[] = {
      {"listed, local", listed, kInitiatorLocal, kMessages, false, 99, false},
      {"listed own-pair, remote, pairing on: not paired", listed, kInitiatorRemote,
       "lorquin/own-pair/1", true, 99, false},
      {"newer version listed", newer, kInitiatorLocal, kMessages, false, kCloseProtocolRetired,
       false},
      {"stranger, remote", stranger, kInitiatorRemote, kMessages, false, kCloseNotAllowed, false},
      {"stranger own-pair, pairing off", stranger, kInitiatorRemote, "lorquin/own-pair/1", false,
       kCloseNotAllowed, false},
      {"stranger own-pair, pairing on: paired", stranger, kInitiatorRemote, "lorquin/own-pair/7",
       true, 99, true},
      {"pairing grants nothing outgoing", stranger, kInitiatorLocal, "lorquin/own-pair/1", true,
       kCloseNotAllowed, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Pairing is toggled per row. The allow list set above stays the same for every row.
    a->gate->lock()->pairing = c.pairing;
    const Admission got = decide(c.peer, c.initiator, c.alpn);
    auto tables = t.node().tables.lock();
    if (c.code == 99) {
      ASSERT_NE(got.id, 0u);
      EXPECT_EQ(tables->conns.at(got.id).paired, c.paired);
      EXPECT_EQ(tables->conns.at(got.id).alpn, c.alpn);
    } else {
      EXPECT_EQ(got.id, 0u);
      EXPECT_EQ(got.refusal_code, c.code);
    }
    tables->conns.clear();
  }
}

// Three open paired records plus the admitted fourth reach the limit, so the fifth is refused;
// this expects kMaxPairedConns to be 4.
TEST_F(AdmissionTest, PairingLimitCountsOpenPairedConnectionsOfTheEndpoint) {
  a->gate->lock()->pairing = true;
  {
    auto tables = t.node().tables.lock();
    for (std::uint8_t i = 0; i < 4; ++i) {
      ConnRecord r = record(peer(0x20 + i), kInitiatorRemote, i == 3 ? 1 : 0);
      r.paired = true;
      tables->conns.emplace(200 + i, std::move(r));
    }
    ConnRecord other = record(peer(0x30), kInitiatorRemote);
    other.paired = true;
    other.endpoint = "b";
    tables->conns.emplace(300, std::move(other));
  }
  // Three open paired records here (one is closing, one is another endpoint's): room for one.
  const Admission fourth = decide(peer(0x40), kInitiatorRemote, "lorquin/own-pair/1");
  ASSERT_NE(fourth.id, 0u);
  const Admission fifth = decide(peer(0x41), kInitiatorRemote, "lorquin/own-pair/1");
  EXPECT_EQ(fifth.id, 0u);
  EXPECT_EQ(fifth.refusal_code, kCloseOverBudget);
}

// Sixteen records with the first closing make 15 open. One admission brings that to 16, so the
// next is refused, which expects the own budget to be 16, and next_conn_id advances only once.
TEST_F(AdmissionTest, BudgetCountsOnlyOpenRecordsAndIdsHaveNoGaps) {
  {
    auto tables = t.node().tables.lock();
    for (std::uint8_t i = 0; i < 16; ++i) {
      tables->conns.emplace(500 + i, record(peer(0x50 + i), kInitiatorLocal, i == 0 ? 1 : 0));
    }
  }
  a->gate->lock()->allow[peer(0x70)] = {kMessages};
  a->gate->lock()->allow[peer(0x71)] = {kMessages};
  const std::uint64_t first = t.node().next_conn_id.load();
  const Admission admitted = decide(peer(0x70), kInitiatorLocal);  // 15 open
  EXPECT_EQ(admitted.id, first);
  const Admission refused = decide(peer(0x71), kInitiatorLocal);  // 16 open
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(refused.refusal_code, kCloseOverBudget);
  EXPECT_EQ(t.node().next_conn_id.load(), first + 1);
  // A gone endpoint is refused with 0 before anything else.
  t.node().tables.lock()->endpoints.erase("a");
  EXPECT_EQ(decide(peer(0x70), kInitiatorLocal).refusal_code, kCloseNormal);
  // Put back so that the test node closes it on teardown.
  t.node().tables.lock()->endpoints.emplace("a", a);  // closed with the test node
}

}  // namespace
}  // namespace p2p
