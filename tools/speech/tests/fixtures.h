// Audio the speech tests and benchmark make themselves or take from Debian's
// pocketsphinx-testdata: WAV files written from samples, the packaged command clip and LibriVox
// clips with their transcripts, and the word error rate. Header-only; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace speech_fixtures {

inline const std::string kTestData = "/usr/share/pocketsphinx/test/data";
// Raw 16 kHz mono signed 16-bit little-endian samples of one speaker saying this.
inline const std::string kCommandClip = kTestData + "/goforward.raw";
inline const std::string kCommandText = "go forward ten meters";

// Writes interleaved 16-bit samples as a canonical PCM WAV file; false when it cannot.
inline bool write_wav(const std::string& path, int rate, int channels,
                      const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&out](uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return static_cast<bool>(out.flush());
}

// The samples of a raw 16-bit little-endian file; empty when it cannot be read.
inline std::vector<int16_t> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

struct TranscribedClip {
  std::string wav;         // 16 kHz mono WAV
  std::string transcript;  // lower case, words separated by single spaces
};

// The LibriVox clips of pocketsphinx-testdata with their transcripts.
inline std::vector<TranscribedClip> librivox_clips() {
  std::vector<TranscribedClip> clips;
  std::ifstream in(kTestData + "/librivox/transcription");
  for (std::string line; std::getline(in, line);) {
    // "<s> words </s> (file-id)"
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    const size_t words_start = line.find("<s>");
    const size_t words_end = line.find("</s>");
    if (open == std::string::npos || close == std::string::npos || words_start == std::string::npos ||
        words_end == std::string::npos) {
      continue;
    }
    std::istringstream words(line.substr(words_start + 3, words_end - words_start - 3));
    std::string text;
    for (std::string w; words >> w;) text += (text.empty() ? "" : " ") + w;
    clips.push_back({kTestData + "/librivox/" + line.substr(open + 1, close - open - 1) + ".wav",
                     text});
  }
  return clips;
}

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Word-level edit distance between a reference and a hypothesis (substitutions, insertions and
// deletions each count one).
inline size_t word_errors(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> ref = words_of(reference);
  const std::vector<std::string> hyp = words_of(hypothesis);
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[hyp.size()];
}

}  // namespace speech_fixtures
