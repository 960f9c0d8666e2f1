// Locales as lorquin-speech takes them: an identifier given on the command line, or the process's
// current locale from its environment, and whether the recogniser's US English model serves it.
// Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace speech {

// A locale identifier, used as given (never validated): "en-US", "en_US.UTF-8", "C", "".
struct Locale {
  std::string identifier;
  friend bool operator==(const Locale&, const Locale&) = default;
};

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment, as EnvLookup.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

// The current locale for messages: the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, else "C" (what a process without any of them runs in).
[[nodiscard]] Locale current_locale(const EnvLookup& env);

// True when `locale` names US English: language "en" with region "US" or none, in either
// spelling ("en-US", "en_US"), any letter case, with or without a POSIX codeset or modifier
// ("en_US.UTF-8", "en_US@euro"); the POSIX locales "C" and "POSIX" count as US English too.
[[nodiscard]] bool is_us_english(const Locale& locale);

}  // namespace speech
