// "status" through the host link, and a whole session that must never show a secret key.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mesh/encoding.h>

#include "endpoint_session.h"

namespace p2p::e2e {
namespace {

TEST(StatusE2e, EchoesIdAndReportsFreshEndpoints) {
  Session s;
  // Without an id the reply carries "id": null, and the endpoint list is empty while no endpoint
  // is open.
  s.ask({{"type", "status"}});
  // The sidecar's own bytes: compact, keys in byte order.
  EXPECT_EQ(host::to_text(s.bodies().back()), R"({"endpoints":[],"id":null,"type":"status"})");
  // A structured id is echoed back unchanged, not only a scalar one.
  const json id = json::parse(R"({"a":[1]})");
  EXPECT_EQ(s.ask({{"type", "status"}, {"id", id}}),
            (json{{"type", "status"}, {"id", id}, {"endpoints", json::array()}}));

  const json a = s.ask(open_request("a", new_secret().text));
  const json b = s.ask(open_request("b", new_secret().text));
  ASSERT_EQ(b["type"], "endpoint.ready") << b;
  // Only b gets generation 9, so a is expected to keep generation 0.
  ASSERT_EQ(s.ask({{"type", "allow.set"}, {"endpoint", "b"}, {"generation", 9u}})["type"],
            "allow.applied");
  json reply = s.ask({{"type", "status"}, {"id", 3u}});
  EXPECT_EQ(reply["id"], 3u);
  std::vector<json> entries = reply["endpoints"];
  // The test asserts nothing about the order of the reply's endpoints, so it sorts them by name to
  // put "a" before "b".
  std::sort(entries.begin(), entries.end(),
            [](const json& x, const json& y) { return x["endpoint"] < y["endpoint"]; });
  // Builds an expected status record. Both ids are copied from the endpoint.ready reply, and every
  // counter is zero. "refused" is an empty object because no connection was ever made.
  const auto entry = [](const json& ready, std::uint64_t generation) {
    return json{{"endpoint", ready["endpoint"]}, {"endpointId", ready["endpointId"]},
                {"generation", generation},      {"conns", 0u},
                {"streams", 0u},                 {"pending", 0u},
                {"refused", json::object()}};
  };
  EXPECT_EQ(entries, (std::vector<json>{entry(a, 0), entry(b, 9)}));
}

// True when needle appears anywhere in haystack.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(SecretKeyE2e, NoLogLineOrMessageOfASessionHoldsTheKey) {
  TempDir dir;
  const std::string log = dir.path() + "/p2p.log";
  const TestSecret secret = new_secret();
  std::string all_output;
  {
    // The session lives only in this block. The log file and the collected bodies are checked
    // after it ends.
    Session s({"--loopback-only", "--log", log});
    // Failures before, at and after the key check, a success, a taken name, and the key in
    // other commands.
    json bad_purpose = open_request("x", secret.text);
    // An invalid purpose fails before the key is looked at.
    bad_purpose["purpose"] = "nope";
    EXPECT_EQ(s.ask(bad_purpose)["code"], "bad_purpose");
    // Appending "=" makes the key text malformed, so the request fails at the key check itself.
    json bad_key = open_request("x", secret.text + "=");
    EXPECT_EQ(s.ask(bad_key)["code"], "bad_secret");
    EXPECT_EQ(s.ask(open_request("x", secret.text))["type"], "endpoint.ready");
    // The key is valid here, but the name "x" is already taken.
    EXPECT_EQ(s.ask(open_request("x", secret.text))["code"], "endpoint_exists");
    // Commands that take no key get one anyway, so any echo or log of the extra field would show
    // it.
    json status = {{"type", "status"}, {"secretKey", secret.text}};
    EXPECT_EQ(s.ask(status)["type"], "status");
    json unknown = {{"type", "nothing"}, {"secretKey", secret.text}};
    EXPECT_EQ(s.ask(unknown)["code"], "unknown_type");
    json allow = {{"type", "allow.set"}, {"endpoint", "x"}, {"generation", 1u},
                  {"secretKey", secret.text}};
    EXPECT_EQ(s.ask(allow)["type"], "allow.applied");
    EXPECT_EQ(s.ask({{"type", "endpoint.close"}, {"endpoint", "x"}})["type"], "endpoint.closed");
    // Every body the host received is collected, including replies to failed requests.
    for (const host::Bytes& body : s.bodies()) all_output += host::to_text(body);
  }
  const std::string log_text = read_file(log);
  // A non-empty log keeps the absence checks below from passing only because nothing was written.
  ASSERT_FALSE(log_text.empty());
  // Each failure was logged once, with the name and the code only.
  std::vector<json> failures;
  for (const json& line : log_lines(log)) {
    if (line["event"] != "endpoint.failed") continue;
    failures.push_back(line);
    // The timestamp "t" is removed so that the comparison uses only stable fields. The
    // unknown_type failure is not expected here, because it is not an endpoint.failed event.
    failures.back().erase("t");
  }
  const auto failed = [](const char* code) {
    return json{{"event", "endpoint.failed"}, {"endpoint", "x"}, {"code", code}};
  };
  EXPECT_EQ(failures, (std::vector<json>{failed("bad_purpose"), failed("bad_secret"),
                                          failed("endpoint_exists")}));
  // The key is searched in four forms: its text, a 20-character prefix of that text, the raw bytes
  // and hex.
  const std::string raw(secret.bytes.begin(), secret.bytes.end());
  const std::string hex = mesh::hex_encode(secret.bytes);
  for (const std::string* text : std::initializer_list<const std::string*>{&all_output, &log_text}) {
    EXPECT_FALSE(contains(*text, secret.text));
    EXPECT_FALSE(contains(*text, secret.text.substr(0, 20)));
    EXPECT_FALSE(contains(*text, raw));
    EXPECT_FALSE(contains(*text, hex));
  }
}

}  // namespace
}  // namespace p2p::e2e
