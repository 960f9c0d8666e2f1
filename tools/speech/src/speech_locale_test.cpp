// Tests of the current-locale lookup and the US English test.
#include "speech_locale.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace speech {
namespace {

// The cases check that a codeset or modifier is cut off before the test, and that only the exact
// language "en" with region "US" or none passes: "english", "e", "en-US-x", the lower-case "c" and
// "--probe" all fail.
TEST(IsUsEnglish, AcceptsTheUsualSpellingsOfUsEnglishAndThePosixLocales) {
  const struct {
    const char* id;
    bool want;
  } kCases[] = {
      {"en-US", true},       {"en_US", true},     {"en", true},          {"EN-us", true},
      {"en_US.UTF-8", true}, {"en_US@euro", true}, {"en.UTF-8", true},   {"C", true},
      {"POSIX", true},       {"C.UTF-8", true},   {"en-GB", false},      {"fr-FR", false},
      {"de_DE.UTF-8", false}, {"", false},        {"english", false},    {"en-US-x", false},
      {"e", false},          {"--probe", false},  {"c", false},
  };
  for (const auto& c : kCases) {
    // Any failure inside the loop is labelled with the identifier of its case.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_us_english(Locale{c.id}), c.want);
  }
}

// Beyond precedence, the cases check that an empty LC_ALL is passed over to LC_MESSAGES, and that
// the result is "C" when all three are empty or only another variable such as LC_CTYPE is set.
TEST(CurrentLocale, TakesTheFirstOfLcAllLcMessagesAndLangThatIsSet) {
  using Vars = std::map<std::string, std::string>;
  const struct {
    Vars vars;
    const char* want;
  } kCases[] = {
      {{{"LC_ALL", "fr_FR"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}}, "fr_FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}}, "de_DE"},
      {{{"LANG", "en_GB.UTF-8"}}, "en_GB.UTF-8"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, "C"},
      {{{"LC_CTYPE", "fr_FR"}}, "C"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // A fake environment backed by the case's map: a name absent from the map reads as unset.
    const EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(name));
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(current_locale(env), Locale{c.want});
  }
}

}  // namespace
}  // namespace speech
