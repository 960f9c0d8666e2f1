// Where lorquin-speech finds the recogniser's US English model, and whether it is installed.
// Pure functions over the file system; any thread.
#pragma once

#include <optional>
#include <string>

#include "speech_locale.h"

namespace speech {

// The environment variable naming the model directory, for systems (and tests) that keep the
// model elsewhere than Debian's pocketsphinx-en-us package does.
inline constexpr const char* kModelDirVariable = "LORQUIN_SPEECH_MODEL_DIR";
inline constexpr const char* kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";

// The three parts of the model: acoustic model directory, language model, pronunciation
// dictionary.
struct ModelFiles {
  std::string acoustic_dir;
  std::string language_model;
  std::string dictionary;
};

// The model files under $LORQUIN_SPEECH_MODEL_DIR, or under the default directory when the
// variable is unset or empty.
[[nodiscard]] ModelFiles model_files(const EnvLookup& env);

// The first model file that is missing or unreadable, nullopt when all are there.
[[nodiscard]] std::optional<std::string> missing_model_file(const ModelFiles& model);

}  // namespace speech
