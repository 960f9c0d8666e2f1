// The failures of lorquin-speech's transcription, as std::error_code values whose messages are the
// texts the program reports after "lorquin-speech: ". Values only; any thread.
#pragma once

#include <system_error>

namespace speech {

enum class SpeechErrc {
  kFileNotFound = 1,   // no file at the path
  kFileUnreadable,     // the file exists but cannot be opened for reading
  kNotRegularFile,     // a FIFO, a device or a socket rather than a file
  kNotAudio,           // nothing in the file can be decoded as audio
  kDecodeFailed,       // the audio stopped decoding part of the way
  kUnsupportedLocale,  // the recogniser has no model for the locale
  kModelMissing,       // the model files are not installed
  kEngineFailed,       // the recogniser reported an error
};

const std::error_category& speech_category() noexcept;
inline std::error_code make_error_code(SpeechErrc e) noexcept {
  return {static_cast<int>(e), speech_category()};
}

}  // namespace speech

template <>
struct std::is_error_code_enum<speech::SpeechErrc> : std::true_type {};
