// Runs the Web Platform Tests' URL conformance cases (tests/data/urltestdata.json) through
// Url::parse and prints the pass rate per scheme.
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mesh/url.h"

namespace mesh {
namespace {

// The data comes from JavaScript strings and holds lone surrogate escapes, which are not
// Unicode scalar values; the URL API turns them into U+FFFD before parsing, so the loader does
// the same to the escapes.
std::string replace_lone_surrogates(const std::string& json) {
  const auto surrogate_at = [&](std::size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return 0;
    const unsigned v = std::stoul(json.substr(i + 2, 4), nullptr, 16);
    if (v >= 0xd800 && v <= 0xdbff) return 1;
    if (v >= 0xdc00 && v <= 0xdfff) return 2;
    return 0;
  };
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const int kind = surrogate_at(i);
    if (kind == 1 && surrogate_at(i + 6) == 2) {
      out += json.substr(i, 12);
      i += 12;
    } else if (kind != 0) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += json.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

// The scheme a case belongs to: the expected protocol, or for an expected failure the input's
// own scheme, else the base's.
std::string scheme_of_case(const nlohmann::json& c) {
  if (c.contains("protocol")) {
    std::string p = c["protocol"];
    return p.substr(0, p.size() - 1);
  }
  const auto leading_scheme = [](std::string s) -> std::string {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (ch == '\t' || ch == '\n' || ch == '\r') continue;
      if (ch == ':') return scheme;
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
        return "";
      }
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return "";
  };
  std::string scheme = leading_scheme(c["input"]);
  if (scheme.empty() && c.contains("base") && c["base"].is_string()) {
    scheme = leading_scheme(c["base"]);
  }
  return scheme.empty() ? "(none)" : scheme;
}

std::vector<nlohmann::json> load_cases() {
  std::ifstream file(LORQUIN_MESH_TESTDATA_DIR "/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<nlohmann::json> cases;
  for (auto& entry : nlohmann::json::parse(replace_lone_surrogates(text.str()))) {
    if (entry.is_object()) cases.push_back(std::move(entry));
  }
  return cases;
}

// Compares one case; returns the differences as text, empty when it passes.
std::string run_case(const nlohmann::json& c) {
  const std::string input = c["input"];
  std::optional<Url> url;
  if (c.contains("base") && c["base"].is_string()) {
    url = Url::parse(input, std::string(c["base"]));
  } else {
    url = Url::parse(input);
  }
  const bool want_failure = c.value("failure", false);
  if (want_failure) return url ? "parsed as " + url->href() + ", want failure" : "";
  if (!url) return "failed, want " + std::string(c["href"]);
  std::string diff;
  const auto check = [&](const char* field, const std::string& got) {
    if (c.contains(field) && c[field] != got) {
      diff += std::string(field) + ": got \"" + got + "\", want \"" +
              std::string(c[field]) + "\"; ";
    }
  };
  check("href", url->href());
  check("protocol", url->protocol());
  check("username", std::string(url->username()));
  check("password", std::string(url->password()));
  check("host", url->host_and_port());
  check("hostname", url->hostname());
  check("port", url->port_text());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());
  return diff;
}

bool is_special_scheme(const std::string& s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

TEST(UrlConformance, PassesTheWebPlatformTestsCases) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 500u);
  std::map<std::string, std::pair<int, int>> by_scheme;  // scheme -> (passed, total)
  for (const auto& c : cases) {
    const std::string scheme = scheme_of_case(c);
    const std::string diff = run_case(c);
    auto& [passed, total] = by_scheme[is_special_scheme(scheme) ? scheme : "other"];
    ++total;
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << c["input"].dump() << " base "
                    << (c.contains("base") ? c["base"].dump() : "none") << ": " << diff;
    }
  }
  for (const auto& [scheme, counts] : by_scheme) {
    std::cout << "scheme " << scheme << ": " << counts.first << "/" << counts.second
              << " passed\n";
  }
}

}  // namespace
}  // namespace mesh
