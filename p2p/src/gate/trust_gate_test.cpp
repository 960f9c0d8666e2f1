/*
 * Tests the pure trust-gate rules against GateState values built directly, with no lock or hook
 * involved. It covers identifier parsing, the purpose name filter, list ordering, the outgoing and
 * incoming checks with their refusal code, and the close code names. Each table runs its cases
 * under SCOPED_TRACE so a failure names its input.
 */
#include "gate/trust_gate.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_ids.h"

namespace p2p {
namespace {

using testing::peer;

// Accepts only "lorquin/" in exact case, splits at the last slash, and takes a version from 1 to
// 9999 written without a leading zero, sign or trailing space. An empty name is allowed.
TEST(ParseAlpn, AcceptsOnlyVersionedNames) {
  const struct {
    std::string_view in;
    std::optional<Alpn> want;
  } kCases[] = {
      {"lorquin/own-pair/1", Alpn{"own-pair", 1}},
      {"lorquin/own-pair/9999", Alpn{"own-pair", 9999}},
      {"lorquin/a/b/3", Alpn{"a/b", 3}},
      {"lorquin//3", Alpn{"", 3}},
      {"lorquin/own-pair/10000", std::nullopt},
      {"lorquin/own-pair/0", std::nullopt},
      {"lorquin/own-pair/01", std::nullopt},
      {"lorquin/own-pair/", std::nullopt},
      {"lorquin/own-pair/+1", std::nullopt},
      {"lorquin/own-pair/1 ", std::nullopt},
      {"lorquin/own-pair", std::nullopt},
      {"lorquin/", std::nullopt},
      {"lorquin", std::nullopt},
      {"Lorquin/own-pair/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_alpn(c.in), c.want);
  }
}

// Only own-pair and own-messages pass for own, only team-messages for team. The text must still
// parse, so version 0 fails.
TEST(PurposeAllowsName, ChecksNameOnlyPerPurpose) {
  const struct {
    bool own;
    std::string_view in;
    bool want;
  } kCases[] = {
      {true, "lorquin/own-pair/1", true},       {true, "lorquin/own-messages/77", true},
      {true, "lorquin/team-messages/1", false}, {false, "lorquin/team-messages/2", true},
      {false, "lorquin/own-pair/1", false},     {true, "lorquin/own-pair/0", false},
      {true, "lorquin/own-pairs/1", false},     {true, "own-pair/1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(purpose_allows_name(c.own, c.in), c.want);
  }
}

TEST(OrderAlpnList, NameAscendingVersionDescendingWithoutDuplicates) {
  EXPECT_EQ(order_alpn_list({"lorquin/own-messages/1", "lorquin/own-pair/1",
                             "lorquin/own-messages/2"}),
            (std::vector<std::string>{"lorquin/own-messages/2", "lorquin/own-messages/1",
                                      "lorquin/own-pair/1"}));
  // Versions compare as numbers, a name that prefixes another sorts first, and only byte-equal
  // neighbours are removed.
  EXPECT_EQ(order_alpn_list({"lorquin/ab/9", "lorquin/a/10", "lorquin/a/9", "lorquin/ab/9",
                             "lorquin/a/10"}),
            (std::vector<std::string>{"lorquin/a/10", "lorquin/a/9", "lorquin/ab/9"}));
  // No input gives no output.
  EXPECT_TRUE(order_alpn_list({}).empty());
}

// The same list gives 4 for an older listed name (version 2 above asked 1). Otherwise it gives 8,
// including for texts that are allowed. Pairing admits own-pair incoming only.
TEST(GateChecks, OutgoingIncomingAndRefusalCode) {
  GateState state;
  state.allow[peer(1)] = {"lorquin/own-messages/2", "lorquin/own-pair/1"};
  const struct {
    const char* what;
    bool pairing;
    PeerId who;
    std::string_view alpn;
    bool out, in;
    std::uint32_t code;
  } kCases[] = {
      {"listed", false, peer(1), "lorquin/own-messages/2", true, true, 8},
      {"older version is retired", false, peer(1), "lorquin/own-messages/1", false, false, 4},
      {"newer version not listed", false, peer(1), "lorquin/own-messages/3", false, false, 8},
      {"unlisted peer", false, peer(2), "lorquin/own-messages/2", false, false, 8},
      {"pairing lets own-pair in", true, peer(2), "lorquin/own-pair/5", false, true, 8},
      {"pairing is for own-pair only", true, peer(2), "lorquin/own-messages/2", false, false, 8},
      {"unparsable identifier", false, peer(1), "own-messages/1", false, false, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Reset on each case because the state is reused between rows.
    state.pairing = c.pairing;
    EXPECT_EQ(allows_outgoing(state, c.who, c.alpn), c.out);
    EXPECT_EQ(allows_incoming(state, c.who, c.alpn), c.in);
    EXPECT_EQ(refusal_close_code(state, c.who, c.alpn), c.code);
  }
  // A default GateState lists no one, so every request is refused with 8.
  EXPECT_EQ(refusal_close_code(GateState{}, peer(1), "lorquin/own-pair/1"), 8u);
}

// Names exist for 0 to 8; anything from 9 up, including the uint32 maximum, is "unknown".
// close_reason carries the code and its name together.
TEST(CloseCodes, NamesAndUnknownAboveEight) {
  EXPECT_EQ(close_code_name(0), "normal");
  EXPECT_EQ(close_code_name(4), "protocol_retired");
  EXPECT_EQ(close_code_name(8), "not_allowed");
  EXPECT_EQ(close_code_name(9), "unknown");
  EXPECT_EQ(close_code_name(std::numeric_limits<std::uint32_t>::max()), "unknown");
  EXPECT_EQ(close_reason(2), (CloseReason{2, "switch_off"}));
}

}  // namespace
}  // namespace p2p
