// p2p/PROTOCOL.md against the sidecar's code: every command the dispatcher handles, every message
// type the sidecar sends and every log entry it writes has its place in the document, and the
// document describes no command or message the code does not have. The names are read from the
// sources under p2p/src at test time, in the shapes the code names them in: the dispatcher's
// route table entries, the "type" member of a message built with a literal or through a helper
// that takes the type, and the log_event calls.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kP2pDir = LORQUIN_P2P_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `source` with its comments replaced by spaces (line feeds kept), so names in comments do not
// count; string and character literals are kept as they are.
std::string without_comments(std::string_view source) {
  std::string out(source);
  std::size_t i = 0;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < source.size()) {
    const char c = source[i];
    const char next = i + 1 < source.size() ? source[i + 1] : '\0';
    if (c == '/' && next == '/') {
      const std::size_t end = std::min(source.find('\n', i), source.size());
      blank(i, end);
      i = end;
    } else if (c == '/' && next == '*') {
      const std::size_t close = source.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? source.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && next == '"') {
      const std::size_t open = source.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(source.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t end = source.find(close, open);
      i = end == std::string_view::npos ? source.size() : end + close.size();
    } else if (c == '"' || c == '\'') {
      for (++i; i < source.size() && source[i] != c; ++i) {
        if (source[i] == '\\') ++i;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The first capture of every match of `pattern` in `text`.
Names captures(const std::string& text, const std::regex& pattern) {
  Names found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

void add_all(Names& to, const Names& from) { to.insert(from.begin(), from.end()); }

// The name of the function whose definition encloses `pos`: the identifier before the first
// parenthesis of the last line above it that starts in the first column (how our sources are
// formatted); empty when there is none.
std::string enclosing_function(const std::string& text, std::size_t pos) {
  static const std::regex kDefinitionLine(R"(^[A-Za-z][^\n(]*?\b([A-Za-z_]\w*)\s*\()");
  std::size_t end = pos;  // the lines ending at or before `end`, from the one holding `pos` up
  for (;;) {
    const std::size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
    std::smatch m;
    const std::string line = text.substr(from, end - from);
    if (std::regex_search(line, m, kDefinitionLine) && m.position(0) == 0) return m[1].str();
    if (newline == std::string::npos) return "";
    end = newline;
  }
}

// The names a set of sources (comments already removed) gives to the host link and the log.
struct CodeNames {
  Names commands;  // types the dispatcher handles
  Names messages;  // "type" values of the messages the sidecar sends
  Names log;       // log_event names
  Names dotted;    // every string literal shaped like "word.word"
};

CodeNames scan(const std::vector<std::string>& sources) {
  static const std::regex kRoute(R"re(\{\s*"([^"]+)"\s*,\s*&?\s*(?:\w+::)*handle_\w+\s*\})re");
  static const std::regex kTypeLiteral(
      R"re(\[\s*"type"\s*\]\s*=\s*"([^"]+)"|\{\s*"type"\s*,\s*"([^"]+)"\s*\})re");
  static const std::regex kTypeParameter(
      R"re(\[\s*"type"\s*\]\s*=\s*([A-Za-z_]\w*)\s*;|\{\s*"type"\s*,\s*([A-Za-z_]\w*)\s*\})re");
  static const std::regex kLog(R"re(\blog_event\s*\([^,;]+,\s*"([^"]+)")re");
  static const std::regex kDotted(R"re("([a-z]+(?:\.[a-z_]+)+)")re");
  static const std::regex kInclude(R"(#\s*include[^\n]*)");

  CodeNames names;
  Names type_helpers;  // functions that put a parameter into "type"
  for (const std::string& text : sources) {
    add_all(names.commands, captures(text, kRoute));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kTypeLiteral);
         it != std::sregex_iterator(); ++it) {
      names.messages.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kTypeParameter);
         it != std::sregex_iterator(); ++it) {
      const std::string helper = enclosing_function(text, static_cast<std::size_t>(it->position(0)));
      if (!helper.empty()) type_helpers.insert(helper);
    }
    add_all(names.log, captures(text, kLog));
    add_all(names.dotted, captures(std::regex_replace(text, kInclude, ""), kDotted));
  }
  for (const std::string& helper : type_helpers) {
    const std::regex call("\\b" + helper + R"re(\s*\(\s*"([^"]+)")re");
    for (const std::string& text : sources) add_all(names.messages, captures(text, call));
  }
  return names;
}

// The sidecar's own sources, comments removed: p2p/src without tests and fuzz targets.
std::vector<std::string> sidecar_sources() {
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(kP2pDir / "src")) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    if (name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp")) continue;
    sources.push_back(without_comments(read_file(entry.path())));
  }
  return sources;
}

// The text of the section "## <title>" of a Markdown document, up to the next "## ".
std::string section(const std::string& doc, const std::string& title) {
  const std::string heading = "\n## " + title + "\n";
  const std::size_t start = doc.find(heading);
  if (start == std::string::npos) return "";
  const std::size_t end = doc.find("\n## ", start + heading.size());
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The names of the "### `name`" headings of a section.
Names headings(const std::string& text) {
  static const std::regex kHeading(R"(\n### `([^`]+)`\n)");
  return captures(text, kHeading);
}

// The names written in backticks in a text.
Names quoted(const std::string& text) {
  static const std::regex kQuoted(R"(`([^`\n]+)`)");
  return captures(text, kQuoted);
}

Names minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

class ProtocolDoc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    code_ = new CodeNames(scan(sidecar_sources()));
    doc_ = new std::string(read_file(kP2pDir / "PROTOCOL.md"));
  }
  static void TearDownTestSuite() {
    delete code_;
    delete doc_;
  }
  static const CodeNames* code_;
  static const std::string* doc_;
};
const CodeNames* ProtocolDoc::code_ = nullptr;
const std::string* ProtocolDoc::doc_ = nullptr;

// The commands under "Commands" and the message types under "Messages from the sidecar", one
// heading each, and no heading for a name the code does not have.
TEST_F(ProtocolDoc, GivesEveryCommandAndMessageItsOwnHeading) {
  const struct {
    const char* section;
    const Names& names;
  } kSections[] = {{"Commands", code_->commands}, {"Messages from the sidecar", code_->messages}};
  for (const auto& c : kSections) {
    SCOPED_TRACE(c.section);
    ASSERT_FALSE(c.names.empty()) << "the scan found none under " << kP2pDir / "src";
    const Names described = headings(section(*doc_, c.section));
    EXPECT_EQ(minus(c.names, described), Names{}) << "names of the code without a heading";
    EXPECT_EQ(minus(described, c.names), Names{})
        << "headings without a name in the code (or the scan no longer recognises how the code "
           "names them)";
  }
}

TEST_F(ProtocolDoc, ListsEveryLogEntry) {
  ASSERT_FALSE(code_->log.empty());
  EXPECT_EQ(minus(code_->log, quoted(section(*doc_, "The log"))), Names{})
      << "log_event names missing from the table of \"The log\"";
}

// A net under the shapes above: a name of the protocol's dotted form that the code builds some
// other way still has to appear in the document.
TEST_F(ProtocolDoc, QuotesEveryDottedNameOfTheCode) {
  EXPECT_EQ(minus(code_->dotted, quoted(*doc_)), Names{});
}

// The scan against sources in the shapes the sidecar uses, so that a command or message added in
// any of them is found.
TEST(ProtocolDocScan, FindsNamesInEveryShapeTheCodeUses) {
  const std::vector<std::string> sources = {
      R"cpp(
const std::vector<ControlRoute>& control_routes() {
  static const std::vector<ControlRoute> routes = {
      {"endpoint.open", handle_endpoint_open},
      { "peer.ping" , &p2p::handle_peer_ping },
  };
}
// {"commented.out", handle_nothing},
/* reply["type"] = "in.a.block"; */
Json ready_event() {
  Json event = Json::object();
  event["type"] = "endpoint.ready";
  return Json{{"type", "stream.ended"}, {"stream", 1}};
}
nlohmann::json named_event(std::string_view type, const std::string& name) {
  nlohmann::json event = endpoint_fields(name);
  event["type"] = type;
  return event;
}
void report() {
  send(named_event("endpoint.closed", name));
  log_event(*node->logger, "conn.opened", fields());
  log_event(logger, "no_hello", Json::object());
  const char* text = "a // not a comment";
}
)cpp",
      R"cpp(
#include "node/endpoint.h"
Json typed(const char* type) { return Json{{"type", type}}; }
void f() { send(typed("x.y")); typed_too("not.sent"); }
)cpp",
  };
  std::vector<std::string> stripped;
  for (const std::string& s : sources) stripped.push_back(without_comments(s));
  const CodeNames names = scan(stripped);
  EXPECT_EQ(names.commands, (Names{"endpoint.open", "peer.ping"}));
  EXPECT_EQ(names.messages,
            (Names{"endpoint.closed", "endpoint.ready", "stream.ended", "x.y"}));
  EXPECT_EQ(names.log, (Names{"conn.opened", "no_hello"}));
  EXPECT_EQ(names.dotted, (Names{"conn.opened", "endpoint.closed", "endpoint.open",
                                 "endpoint.ready", "not.sent", "peer.ping", "stream.ended",
                                 "x.y"}));
}

}  // namespace
