// One transcription of lorquin-speech: the audio file through the recogniser, the results
// collected into one text on a second thread while the analyser works. Called from the work
// thread.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "lorquin/result.h"
#include "model.h"
#include "recogniser.h"
#include "speech_locale.h"

namespace speech {

// The whole transcript of the file at `path`, in the locale `locale_id` names (the current
// locale when none is given). Fails with the first failure met (SpeechErrc values).
[[nodiscard]] lorquin::Result<std::string> transcribe(const std::string& path,
                                                      const std::optional<std::string>& locale_id,
                                                      const ModelFiles& model,
                                                      const EnvLookup& env);

// Appends the text of each result of `results`, as it is, to `transcript` until the sequence
// ends; returns the sequence's failure, if it ends with one.
[[nodiscard]] std::error_code collect_transcript(ResultSequence& results, std::string& transcript);

}  // namespace speech
