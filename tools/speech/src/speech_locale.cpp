// Current-locale lookup and the US English test of lorquin-speech.
#include "speech_locale.h"

#include <cstdlib>

namespace speech {
namespace {

// Only ASCII A to Z are folded to lower case; every other byte must match exactly, and strings of
// different length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // std::getenv needs a null-terminated name, which a string_view does not promise, hence the
  // copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Locale current_locale(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty value is passed over like an unset one: LC_ALL="" with LANG="en_US" gives "en_US".
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return Locale{*value};
  }
  return Locale{"C"};
}

bool is_us_english(const Locale& locale) {
  std::string_view id = locale.identifier;
  // A POSIX name carries "language_REGION.codeset@modifier"; only the first part names the locale.
  id = id.substr(0, id.find_first_of(".@"));
  // These compare case-sensitively, so "c" is not US English, while "C.UTF-8" was already cut to
  // "C" above.
  if (id == "C" || id == "POSIX") return true;
  const size_t separator = id.find_first_of("-_");
  const std::string_view language = id.substr(0, separator);
  if (!equals_ignoring_case(language, "en")) return false;
  // Everything after the first separator must be "US", so "en-US-x" fails and a bare "en" passes.
  return separator == std::string_view::npos ||
         equals_ignoring_case(id.substr(separator + 1), "US");
}

}  // namespace speech
