// Tests of FFmpeg reading: the 16 kHz mono samples a file gives, and the open failures.
#include "audio_file.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "speech_error.h"
#include "temp_dir.h"

namespace speech {
namespace {

class AudioFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name).string(); }

  // Every sample of the file at `p`, read `chunk` at a time.
  std::vector<int16_t> read_all(const std::string& p, size_t chunk) {
    lorquin::Result<AudioFile> file = AudioFile::open(p);
    EXPECT_TRUE(file.ok()) << file.error().message();
    std::vector<int16_t> all;
    if (!file) return all;
    std::vector<int16_t> buf(chunk);
    for (;;) {
      lorquin::Result<size_t> got = file->read(buf);
      EXPECT_TRUE(got.ok());
      if (!got || *got == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
      if (*got < chunk) {  // a short read is the end
        lorquin::Result<size_t> after = file->read(buf);
        EXPECT_TRUE(after.ok() && *after == 0);
        break;
      }
    }
    return all;
  }

  const host::TempDir dir_{"speech"};
};

// A 440 Hz tone at 44.1 kHz in two channels: `right_sign` -1 puts the channels in opposition.
std::vector<int16_t> stereo_tone(int seconds, int amplitude, int right_sign) {
  std::vector<int16_t> samples;
  for (int i = 0; i < seconds * 44100; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * i / 44100.0));
    samples.push_back(v);
    samples.push_back(static_cast<int16_t>(right_sign * v));
  }
  return samples;
}

int16_t peak(const std::vector<int16_t>& samples, size_t skip) {
  int m = 0;
  for (size_t i = skip; i < samples.size(); ++i) m = std::max(m, std::abs(int{samples[i]}));
  return static_cast<int16_t>(m);
}

TEST_F(AudioFileTest, ResamplesToSixteenKilohertzMonoAveragingTheChannels) {
  ASSERT_TRUE(speech_fixtures::write_wav(path("same.wav"), 44100, 2, stereo_tone(2, 30000, 1)));
  ASSERT_TRUE(speech_fixtures::write_wav(path("opposed.wav"), 44100, 2, stereo_tone(2, 30000, -1)));
  const std::vector<int16_t> same = read_all(path("same.wav"), 2048);
  EXPECT_NEAR(static_cast<double>(same.size()), 2 * 16000, 16);
  // The mean of two equal channels is the channel: no gain, no clipping.
  EXPECT_NEAR(peak(same, 100), 30000, 600);
  const std::vector<int16_t> opposed = read_all(path("opposed.wav"), 2048);
  EXPECT_EQ(opposed.size(), same.size());
  EXPECT_LE(peak(opposed, 0), 2);
}

TEST_F(AudioFileTest, SamplesDoNotDependOnTheReadSize) {
  ASSERT_TRUE(speech_fixtures::write_wav(path("tone.wav"), 44100, 2, stereo_tone(1, 10000, 1)));
  EXPECT_EQ(read_all(path("tone.wav"), 2048), read_all(path("tone.wav"), 7));
  const std::vector<int16_t> clip = speech_fixtures::read_raw(speech_fixtures::kCommandClip);
  ASSERT_TRUE(speech_fixtures::write_wav(path("clip.wav"), 16000, 1, clip));
  EXPECT_EQ(read_all(path("clip.wav"), 1000), clip);  // 16 kHz mono passes through unchanged
}

TEST_F(AudioFileTest, OpenFailuresNameTheirCause) {
  std::ofstream(path("notes.txt")) << "plain text, not audio\n";
  std::ofstream(path("fake.mp3")) << "plain text named as audio\n";
  std::ofstream(path("empty.wav"));
  ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
  const struct {
    std::string path;
    SpeechErrc want;
  } kCases[] = {
      {path("absent.wav"), SpeechErrc::kFileNotFound},
      {path("notes.txt/inside.wav"), SpeechErrc::kFileNotFound},
      // Taken as a local path, never as a URL.
      {"http://127.0.0.1:9/clip.wav", SpeechErrc::kFileNotFound},
      {path("notes.txt"), SpeechErrc::kNotAudio},
      {path("fake.mp3"), SpeechErrc::kNotAudio},
      {path("empty.wav"), SpeechErrc::kNotAudio},
      {dir_.path().string(), SpeechErrc::kFileUnreadable},
      // Neither is waited on: a FIFO without a writer, a device without end.
      {path("fifo.wav"), SpeechErrc::kNotRegularFile},
      {"/dev/zero", SpeechErrc::kNotRegularFile},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    lorquin::Result<AudioFile> file = AudioFile::open(c.path);
    EXPECT_EQ(file.error(), make_error_code(c.want)) << file.error().message();
  }
}

}  // namespace
}  // namespace speech
