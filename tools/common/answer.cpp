// The answer writer.
#include "answer.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "lorquin/utf8.h"
#include "lorquin/write_all.h"

namespace tools {
namespace {

// Appends `s` as a JSON string; false when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
  // The whole string is checked before any byte is appended; on failure the caller discards
  // whatever `out` already holds.
  if (!lorquin::is_valid_utf8(s)) return false;
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[7];
          // Seven bytes hold the six characters of the escape plus the terminating NUL.
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace

std::optional<std::string> serialise_answer(const Answer& answer) {
  std::string out = "{";
  bool first = true;
  // std::map iterates in ascending key order, which is what sorts the output.
  for (const auto& [key, value] : answer) {
    if (!first) out.push_back(',');
    first = false;
    // Returning here drops the partial text, so no truncated object escapes.
    if (!append_string(out, key)) return std::nullopt;
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      if (!append_string(out, *s)) return std::nullopt;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      // Neither a string nor a bool, so the value holds the remaining alternative, int64_t.
      out += std::to_string(std::get<std::int64_t>(value));
    }
  }
  out.push_back('}');
  return out;
}

void emit(const Answer& answer, int fd) {
  const auto text = serialise_answer(answer);
  // A failed serialisation writes nothing to `fd`.
  if (!text) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  if (lorquin::write_all(fd, std::span(bytes, text->size()))) return;
  const std::uint8_t newline = '\n';
  (void)lorquin::write_all(fd, std::span(&newline, 1));
}

}  // namespace tools
