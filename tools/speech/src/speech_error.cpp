// The messages of lorquin-speech's failures.
#include "speech_error.h"

#include "lorquin/error_category.h"

namespace speech {
namespace {

// The switch has no default: a code that names no SpeechErrc value falls out of it to "unknown
// failure".
const char* message_of(int code) {
  switch (static_cast<SpeechErrc>(code)) {
    case SpeechErrc::kFileNotFound:
      return "the audio file does not exist";
    case SpeechErrc::kFileUnreadable:
      return "the audio file cannot be read";
    case SpeechErrc::kNotRegularFile:
      return "the audio file is not a regular file";
    case SpeechErrc::kNotAudio:
      return "the file holds no audio in a format that can be decoded";
    case SpeechErrc::kDecodeFailed:
      return "the audio could not be decoded";
    case SpeechErrc::kUnsupportedLocale:
      return "the locale is not supported: only US English (en-US) can be transcribed";
    case SpeechErrc::kModelMissing:
      return "the US English speech model is not installed";
    case SpeechErrc::kEngineFailed:
      return "the speech recogniser failed";
  }
  return "unknown failure";
}

}  // namespace

// A function-local static is built once on first use, so every error_code from make_error_code
// refers to the same category object, and codes compare equal across calls and threads.
const std::error_category& speech_category() noexcept {
  static const lorquin::ErrorCategory category("speech", message_of);
  return category;
}

}  // namespace speech
