// lorquin-speech's command line, its outputs and exit statuses: the main thread starts the
// transcription as one task on a work thread and waits for the status that task stores.
#pragma once

#include <string>
#include <vector>

#include "speech_locale.h"

namespace speech {

// Exit statuses.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusUnsupportedSystem = 3;

// Runs the program: `arguments` are the process's arguments, the program path first. Writes to
// standard output and error; returns the exit status.
[[nodiscard]] int run(const std::vector<std::string>& arguments, const EnvLookup& env);

}  // namespace speech
