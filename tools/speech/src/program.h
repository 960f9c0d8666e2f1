// lorquin-speech's command line, its outputs and exit statuses: the main thread starts the
// transcription as one task on a work thread and waits for the status that task stores.
#pragma once

#include <string>
#include <vector>

#include "speech_locale.h"

namespace speech {

// Exit statuses.
inline constexpr int kExitOk = 0;                 // the transcript was printed; --probe found the model
inline constexpr int kExitFailure = 1;            // a failure, reported on standard error
inline constexpr int kExitUsage = 2;              // no argument
inline constexpr int kExitUnsupportedSystem = 3;  // the model is not installed

// Runs the program: `arguments` are the process's arguments, the program path first. Writes to
// standard output and error; returns the exit status.
[[nodiscard]] int run(const std::vector<std::string>& arguments, const EnvLookup& env);

}  // namespace speech
