/*
 * Tests check_open_request, the validator of an "endpoint.open" request. A table of small edits to
 * one valid request pins which error code is returned when a field is wrong, and where two checks
 * could fail, which one wins. A second test checks the values that a valid request yields. The
 * helpers `with` and `without` take the request by value, so every case starts from an unchanged
 * valid base.
 */
#include "endpoint.h"

#include <string>

#include <gtest/gtest.h>

namespace p2p {
namespace {

using nlohmann::json;

json good_request() {
  return json{{"type", "endpoint.open"},
              {"endpoint", "main"},
              {"purpose", "own"},
              {"paths", "direct"},
              {"alpns", {"lorquin/own-pair/1"}}};
}

// Extracts the name as a caller would: an absent or non-string "endpoint" becomes empty text. A
// valid result maps to "", so the table compares error codes only.
std::string_view failure(const json& request, bool loopback_flag = false) {
  const json* name = request.contains("endpoint") ? &request["endpoint"] : nullptr;
  std::string text = name != nullptr && name->is_string() ? name->get<std::string>() : "";
  auto result = check_open_request(request, text, loopback_flag);
  // get_if yields null when the result holds an OpenRequest, so success falls through to the empty
  // code.
  if (const auto* code = std::get_if<std::string_view>(&result)) return *code;
  return "";
}

json with(json request, const std::string& key, json value) {
  request[key] = std::move(value);
  return request;
}

json without(json request, const std::string& key) {
  request.erase(key);
  return request;
}

// The cases show that a bad purpose beats a bad paths value, and that loopback_only beats
// paths_not_allowed. With the flag set, a direct request fails, and a loopback request without the
// flag fails too.
TEST(CheckOpenRequest, FailuresInTableOrder) {
  const json ok = good_request();
  // A string "true" for localNetwork counts as off, so that case skips local_network_needs_direct
  // and fails later on relays. A relay-paths request without a relays list fails "bad_relays",
  // while a non-array relays value on direct paths is accepted.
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
      {"team direct", with(ok, "purpose", "team:x"), false, "paths_not_allowed"},
      {"team direct with local network",
       with(with(ok, "purpose", "team:x"), "localNetwork", true), false, "paths_not_allowed"},
      {"local network as string is off",
       with(with(ok, "paths", "relay"), "localNetwork", "true"), false, "bad_relays"},
      {"local network needs direct",
       with(with(ok, "paths", "relay"), "localNetwork", true), false,
       "local_network_needs_direct"},
      {"local network on direct own", with(ok, "localNetwork", true), false, ""},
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
      {"relay over 512 bytes", with(ok, "relays", {"https://" + std::string(505, 'a') + "/"}),
       false, "bad_relays"},
  };
  // SCOPED_TRACE labels each failure with the case name, since all cases share one assertion.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(c.request, c.loopback_flag), c.code);
  }
}

TEST(CheckOpenRequest, ValuesOfAGoodRequest) {
  json request = good_request();
  // Four names with one duplicate go in; three come out, in the order the test pins.
  request["alpns"] = {"lorquin/own-messages/1", "lorquin/own-pair/1", "lorquin/own-messages/2",
                      "lorquin/own-pair/1"};
  request["localNetwork"] = true;
  // localNetwork true is accepted here because paths are direct and the purpose is own.
  auto result = check_open_request(request, "main", false);
  ASSERT_TRUE(std::holds_alternative<OpenRequest>(result));
  const OpenRequest& open = std::get<OpenRequest>(result);
  EXPECT_EQ(open.name, "main");
  EXPECT_EQ(open.purpose, Purpose::own);
  EXPECT_EQ(open.paths, PathsMode::direct);
  EXPECT_TRUE(open.local_network);
  EXPECT_EQ(open.alpns, (std::vector<std::string>{"lorquin/own-messages/2",
                                                  "lorquin/own-messages/1", "lorquin/own-pair/1"}));
  // No "relays" field was given, so the list stays empty.
  EXPECT_TRUE(open.relays.empty());
}

}  // namespace
}  // namespace p2p
