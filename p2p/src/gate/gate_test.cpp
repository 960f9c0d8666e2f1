/*
 * Tests the gate end to end. The pure rules come first: identifier parsing, the purpose filter,
 * list ordering, the outgoing and incoming checks with their refusal code, and close code names.
 * Then the GateHook checks run before connecting and after the handshake, including how refusals
 * are counted. Then the validation of an allow.set request by check_allow_set, the generation rule
 * of install_allow_set, and requested_close_code. Each table test runs every case under
 * SCOPED_TRACE, so a failure names the case that broke.
 */
#include "gate/gate.h"

#include <cctype>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <mesh/encoding.h>

namespace p2p {
namespace {

// Builds a PeerId with all 32 bytes set to `b`, so peer(1) and peer(2) differ in every byte and
// sort by `b` in the allow map.
PeerId peer(std::uint8_t b) {
  PeerId id{};
  id.fill(b);
  return id;
}

// The prefix is case-sensitive and the last slash splits name from version. So the name may hold
// slashes or be empty, and the version must be plain digits from 1 to 9999 with no leading zero,
// sign or trailing space.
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

// The name must match exactly ("own-pairs" fails), and the version is ignored only once the text
// parses. "lorquin/own-pair/0" fails because version 0 does not parse.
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
  // An empty list stays empty rather than failing.
  EXPECT_TRUE(order_alpn_list({}).empty());
}

// peer(1) is listed with own-messages/2 and own-pair/1. Asking for own-messages/1 yields 4 because
// the listed version 2 is greater. Asking for own-messages/3 yields 8 because nothing listed is
// newer. Even an allowed text gets 8 here, since the refusal code is computed independently of the
// allow checks.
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
    // `state` is shared across iterations, so pairing is set on every case rather than left over
    // from the one before.
    state.pairing = c.pairing;
    EXPECT_EQ(allows_outgoing(state, c.who, c.alpn), c.out);
    EXPECT_EQ(allows_incoming(state, c.who, c.alpn), c.in);
    EXPECT_EQ(refusal_close_code(state, c.who, c.alpn), c.code);
  }
  // With an empty gate no peer is listed, so even a well-formed own-pair identifier is refused
  // with 8.
  EXPECT_EQ(refusal_close_code(GateState{}, peer(1), "lorquin/own-pair/1"), 8u);
}

// Codes 0 to 8 have names; 9 and the largest uint32 both fall to "unknown" rather than indexing
// past the table.
TEST(CloseCodes, NamesAndUnknownAboveEight) {
  EXPECT_EQ(close_code_name(0), "normal");
  EXPECT_EQ(close_code_name(4), "protocol_retired");
  EXPECT_EQ(close_code_name(8), "not_allowed");
  EXPECT_EQ(close_code_name(9), "unknown");
  EXPECT_EQ(close_code_name(std::numeric_limits<std::uint32_t>::max()), "unknown");
  EXPECT_EQ(close_reason(2), (CloseReason{2, "switch_off"}));
}

// Creates a fresh gate and two separate RefusalCounts, so each test starts with empty counters.
// `own` selects which purpose's protocol names the hook accepts.
GateHook make_hook(bool own) {
  return GateHook{std::make_shared<Gate>(), std::make_shared<RefusalCounts>(),
                  std::make_shared<RefusalCounts>(), own};
}

// Before connecting, the peer must be listed with the exact text and that text must belong to this
// hook's purpose. Pairing is not consulted.
TEST(GateHook, BeforeConnectChecksPurposeAndListWithoutCounting) {
  GateHook hook = make_hook(true);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/1", "lorquin/team-messages/1"};
  hook.gate->lock()->pairing = true;
  EXPECT_TRUE(gate_before_connect(hook, peer(1), "lorquin/own-messages/1"));
  // Listed, but not a protocol of this purpose (a list built elsewhere could hold one).
  EXPECT_FALSE(gate_before_connect(hook, peer(1), "lorquin/team-messages/1"));
  // Pairing opens the door for incoming connections only.
  EXPECT_FALSE(gate_before_connect(hook, peer(2), "lorquin/own-pair/1"));
  // The check before connecting never counts a refusal, so the counter has no entries at all.
  EXPECT_TRUE(copy_refusal_counts(*hook.refused_total).empty());
}

// After the handshake, acceptance is nullopt and refusal is a CloseReason carrying the code from
// refusal_close_code and its name. Each refusal is tallied by name in both counters.
TEST(GateHook, AfterHandshakeRejectsWithCodeAndCountsReason) {
  GateHook hook = make_hook(true);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/2"};
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/2"), std::nullopt);
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/1"),
            (CloseReason{4, "protocol_retired"}));
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/3"),
            (CloseReason{8, "not_allowed"}));
  EXPECT_EQ(gate_after_handshake(hook, peer(2), "lorquin/own-pair/1"),
            (CloseReason{8, "not_allowed"}));
  hook.gate->lock()->pairing = true;
  EXPECT_EQ(gate_after_handshake(hook, peer(2), "lorquin/own-pair/1"), std::nullopt);
  // Invalid UTF-8 never matches a listed text.
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/2\xFF"),
            (CloseReason{8, "not_allowed"}));
  // Tally: own-messages/3, own-pair/1 before pairing was on, and the text with the 0xFF byte give
  // three not_allowed; own-messages/1 gives one protocol_retired. The accepted calls add nothing.
  const RefusalMap want{{"not_allowed", 3}, {"protocol_retired", 1}};
  EXPECT_EQ(copy_refusal_counts(*hook.refused_recent), want);
  EXPECT_EQ(copy_refusal_counts(*hook.refused_total), want);
}

// own=false makes this a team hook, whose purpose admits only team-messages names.
TEST(GateHook, AfterHandshakeOnTeamEndpointRefusesOtherPurposes) {
  GateHook hook = make_hook(false);
  hook.gate->lock()->allow[peer(1)] = {"lorquin/own-messages/2"};
  // The purpose test comes before the retired-version test: 8, not 4.
  EXPECT_EQ(gate_after_handshake(hook, peer(1), "lorquin/own-messages/1"),
            (CloseReason{8, "not_allowed"}));
}

// The hex text of peer(b). Its form is the one check_allow_set accepts as an endpointId and
// requested_close_code uses as a key.
std::string hex_of(std::uint8_t b) { return mesh::hex_encode(peer(b)); }

// One object of the request's "peers" array: an endpointId in hex and the given alpns value,
// passed through unchecked.
nlohmann::json peer_entry(std::uint8_t b, nlohmann::json alpns) {
  return {{"endpointId", hex_of(b)}, {"alpns", std::move(alpns)}};
}

// Checks `request` as the endpoint peer(0xEE) and returns the failure code. The "valid" case shows
// the code is empty on success.
std::string_view allow_failure(const nlohmann::json& request, bool own = true) {
  return check_allow_set(request, peer(0xEE), own).code();
}

// Checks run in this order: generation (present, an unsigned integer, 0 allowed), then the peer
// count (at most 4096), then each entry (a 64-character lower-case hex id and an array of at most
// 8 strings), then pairing, which is refused only as a boolean true on a team endpoint. A
// non-array "peers" passes.
TEST(CheckAllowSet, FirstFailingCheckWins) {
  using nlohmann::json;
  const json ok = {{"generation", 1u}, {"peers", {peer_entry(1, {"lorquin/own-pair/1"})}}};
  // Returns a copy of `j` with `key` replaced, so each case changes one field of a valid request.
  auto with = [](json j, const char* key, json v) {
    j[key] = std::move(v);
    return j;
  };
  json many = json::array();
  // The limit counts entries, not distinct peers: 4096 copies of the same peer are exactly at the
  // limit.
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

// Filtering, not failing: names outside the purpose are dropped, duplicates kept as given, peers
// left with nothing and the endpoint's own id skipped, and a later entry for a peer replaces the
// earlier one.
TEST(CheckAllowSet, KeepsPurposeProtocolsAndSkipsPeersSilently) {
  using nlohmann::json;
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
  // "pairing" is the string "true", not a boolean, so it reads as off.
  EXPECT_FALSE(set.pairing);
  // Counts every entry of the request, the skipped ones included: 5.
  EXPECT_EQ(set.peers_in_request, 5u);
  const std::map<PeerId, std::vector<std::string>> want = {
      {peer(1), {"lorquin/own-pair/1", "lorquin/own-pair/1"}},
      {peer(3), {"lorquin/own-messages/2"}}};
  EXPECT_EQ(set.allow, want);

  // The same request for a team endpoint keeps only team-messages. peer(2) survives; peer(3) has
  // no team name left, and peer(0xEE) is still the endpoint itself.
  auto team = check_allow_set(request, peer(0xEE), false);
  ASSERT_TRUE(team.ok()) << team.code();
  EXPECT_EQ(team.value().allow,
            (std::map<PeerId, std::vector<std::string>>{
                {peer(1), {"lorquin/team-messages/1"}}, {peer(2), {"lorquin/team-messages/1"}}}));
}

// The first install succeeds on a fresh gate even with generation 0. After that, a generation must
// be greater than the installed one, and an install replaces the whole state.
TEST(InstallAllowSet, GenerationsStrictlyIncrease) {
  Gate gate;
  AllowSet first;
  first.generation = 0;
  first.allow[peer(1)] = {"lorquin/own-pair/1"};
  first.pairing = true;
  ASSERT_TRUE(install_allow_set(gate, first));
  AllowSet same;
  same.generation = 0;
  EXPECT_FALSE(install_allow_set(gate, same));
  EXPECT_EQ(gate.read()->allow.size(), 1u);  // untouched by the stale request
  EXPECT_TRUE(gate.read()->pairing);
  AllowSet next;
  next.generation = 1;
  // Generation 1 exceeds 0, and the new set's empty list and pairing off replace the old ones
  // rather than merging with them.
  ASSERT_TRUE(install_allow_set(gate, next));
  EXPECT_EQ(gate.read()->generation, 1u);
  EXPECT_TRUE(gate.read()->allow.empty());
  EXPECT_FALSE(gate.read()->pairing);
}

// The JSON object is keyed by the peer's lower-case hex id. Only an unsigned integer from 0 to 8
// is returned; a negative, fractional, string or too-large value, a missing key, or a non-object
// gives none.
TEST(RequestedCloseCode, OnlyUnsignedBelowNineUnderLowerHex) {
  using nlohmann::json;
  std::string upper = hex_of(0xAB);
  // Upper-casing the key shows the lookup is byte-exact, so the same id in capitals is not found.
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

}  // namespace
}  // namespace p2p
