// An audio file opened for reading through FFmpeg: any container and codec FFmpeg decodes, read as
// 16 kHz mono signed 16-bit samples (channels averaged, resampled) in pieces of the caller's size,
// so memory does not grow with the file's length. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lorquin/result.h"

namespace speech {

inline constexpr int kSampleRate = 16000;

class AudioFile {
 public:
  // Opens the local file at `path` (never a URL or another protocol) without waiting on it: only
  // a regular file is read. Errors: kFileNotFound, kFileUnreadable (a directory too),
  // kNotRegularFile, kNotAudio (no audio stream, or no decoder for it).
  [[nodiscard]] static lorquin::Result<AudioFile> open(const std::string& path);

  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;
  ~AudioFile();

  // Fills `out` with the next samples: all of it unless the audio ends first; 0 at the end.
  // Errors: kDecodeFailed when reading the file fails part of the way.
  [[nodiscard]] lorquin::Result<size_t> read(std::span<int16_t> out);

 private:
  struct State;
  explicit AudioFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace speech
