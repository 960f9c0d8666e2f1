// End-to-end tests of lorquin-speech: the built binary run on audio the tests make or convert
// from pocketsphinx-testdata, its standard output and error and its exit status. Runs that do
// not depend on each other are started together, so the recogniser's work overlaps.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  std::string out;
  std::string err;
  host::ExitStatus status;
};

host::SpawnOptions speech_run(std::vector<std::string> args, Env env = {}) {
  host::SpawnOptions options;
  options.program = host::built_program("lorquin-speech");
  options.args = std::move(args);
  options.env = std::move(env);
  options.in = host::Stdio::kClosed;
  return options;
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Starts every run at once, then collects each one's output and status. The recogniser is slow
// under the sanitizers on a loaded machine, so the runs get most of the test's time limit.
std::vector<Outcome> run_all(std::vector<host::SpawnOptions> runs) {
  const host::Deadline deadline = host::after(std::chrono::minutes(4));
  std::vector<host::Process> processes;
  for (auto& r : runs) processes.emplace_back(std::move(r));
  std::vector<Outcome> outcomes;
  for (auto& p : processes) {
    Outcome o;
    o.out = host::to_text(p.read_to_eof(host::Output::kStdout, deadline));
    o.err = p.stderr_text(deadline);
    o.status = p.wait(deadline).value_or(host::ExitStatus::killed_by(SIGKILL));
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

Outcome run_one(std::vector<std::string> args, Env env = {}) {
  return run_all({speech_run(std::move(args), std::move(env))}).front();
}

// The current locale comes from these three; every case that relies on it sets all of them
// (an empty value counts as unset).
Env locale_env(std::string lc_all, std::string lc_messages, std::string lang) {
  return {{"LC_ALL", std::move(lc_all)}, {"LC_MESSAGES", std::move(lc_messages)},
          {"LANG", std::move(lang)}};
}

class SpeechProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    command_wav_ = path("command.wav");
    ASSERT_TRUE(speech_fixtures::write_wav(command_wav_, 16000, 1,
                                           speech_fixtures::read_raw(speech_fixtures::kCommandClip)));
  }
  std::string path(const std::string& name) const { return dir_.file(name).string(); }

  const host::TempDir dir_{"speech"};
  std::string command_wav_;
};

TEST(SpeechCommandLine, NoArgumentPrintsTheUsageLine) {
  const Outcome o = run_one({});
  EXPECT_EQ(o.status, host::ExitStatus::exited(2));
  EXPECT_EQ(o.err, "usage: lorquin-speech <audio-file> [locale]\n");
  EXPECT_EQ(o.out, "");
}

TEST(SpeechCommandLine, ProbeAsFirstArgumentAnswersOkWhateverFollows) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--probe"}, {"--probe", "clip.wav"}, {"--probe", "clip.wav", "fr-FR", "more"}};
  std::vector<host::SpawnOptions> runs;
  for (const auto& args : kCases) runs.push_back(speech_run(args));
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kCases[i]));
    EXPECT_EQ(outcomes[i].status, host::ExitStatus::exited(0));
    EXPECT_EQ(outcomes[i].out, "ok\n");
    EXPECT_EQ(outcomes[i].err, "");
  }
}

TEST_F(SpeechProcess, WithoutTheModelProbeAndTranscriptionEndWithStatusThree) {
  const std::string model_dir = path("no-model");
  const Env env = {{"LORQUIN_SPEECH_MODEL_DIR", model_dir}};
  // A file that does not exist: the model is checked before the file is touched.
  const std::vector<std::vector<std::string>> kCases = {
      {"--probe"}, {path("absent.wav")}, {command_wav_, "en-US"}, {command_wav_, "fr-FR"}};
  std::vector<host::SpawnOptions> runs;
  for (const auto& args : kCases) runs.push_back(speech_run(args, env));
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kCases[i]));
    EXPECT_EQ(outcomes[i].status, host::ExitStatus::exited(3));
    EXPECT_EQ(outcomes[i].out, "");
    EXPECT_THAT(outcomes[i].err, StartsWith("lorquin-speech: requires "));
    EXPECT_THAT(outcomes[i].err, HasSubstr(model_dir));
    EXPECT_EQ(outcomes[i].err.find('\n'), outcomes[i].err.size() - 1);
  }
}

TEST_F(SpeechProcess, TranscribesTheCommandClipForEveryNameOfUsEnglish) {
  const struct {
    std::vector<std::string> args;
    Env env;
  } kCases[] = {
      {{command_wav_, "en-US"}, {}},
      {{command_wav_, "en_US", "ignored", "--probe"}, {}},
      {{command_wav_}, locale_env("en_US.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8")},
      {{command_wav_}, locale_env("", "", "")},
  };
  std::vector<host::SpawnOptions> runs;
  for (const auto& c : kCases) runs.push_back(speech_run(c.args, c.env));
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kCases[i].args) + testing::PrintToString(kCases[i].env));
    EXPECT_EQ(outcomes[i].status, host::ExitStatus::exited(0));
    EXPECT_EQ(outcomes[i].out, speech_fixtures::kCommandText + "\n");
    EXPECT_EQ(outcomes[i].err, "");
  }
}

TEST_F(SpeechProcess, FailuresPrintOneMessageLineAndStatusOne) {
  const std::string text_file = path("notes.txt");
  {
    std::ofstream(text_file) << "This is a text file, not audio.\n";
  }
  // Nobody ever writes to it: opening it for reading the usual way waits for ever.
  const std::string fifo = path("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string says;
  } kCases[] = {
      {{path("absent.wav")}, {}, "does not exist"},
      {{text_file}, {}, "no audio"},
      {{dir_.path().string()}, {}, "cannot be read"},
      {{fifo, "en-US"}, {}, "not a regular file"},
      {{command_wav_, "fr-FR"}, {}, "locale is not supported"},
      {{command_wav_, ""}, locale_env("en_US.UTF-8", "", ""), "locale is not supported"},
      {{command_wav_, "--probe"}, {}, "locale is not supported"},
      {{command_wav_}, locale_env("", "de_DE.UTF-8", "en_US.UTF-8"), "locale is not supported"},
  };
  std::vector<host::SpawnOptions> runs;
  for (const auto& c : kCases) runs.push_back(speech_run(c.args, c.env));
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(kCases[i].args) + testing::PrintToString(kCases[i].env));
    EXPECT_EQ(outcomes[i].status, host::ExitStatus::exited(1));
    EXPECT_EQ(outcomes[i].out, "");
    EXPECT_THAT(outcomes[i].err, StartsWith("lorquin-speech: "));
    EXPECT_THAT(outcomes[i].err, HasSubstr(kCases[i].says));
    EXPECT_EQ(outcomes[i].err.find('\n'), outcomes[i].err.size() - 1);
  }
}

TEST_F(SpeechProcess, EveryCommonFormatGivesTheSameTranscript) {
  const struct {
    std::string file;
    std::vector<std::string> codec;
  } kFormats[] = {
      {"stereo-44k.wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}},
      {"clip.flac", {"-c:a", "flac"}},
      {"clip.mp3", {"-c:a", "libmp3lame"}},
      {"clip.opus", {"-c:a", "libopus"}},
      {"clip.m4a", {"-c:a", "aac"}},
  };
  std::vector<host::SpawnOptions> conversions;
  for (const auto& f : kFormats) {
    host::SpawnOptions options;
    options.program = "/usr/bin/ffmpeg";
    options.args = {"-nostdin", "-loglevel", "error", "-i", command_wav_};
    options.args.insert(options.args.end(), f.codec.begin(), f.codec.end());
    options.args.push_back(path(f.file));
    options.in = host::Stdio::kClosed;
    conversions.push_back(std::move(options));
  }
  const std::vector<Outcome> converted = run_all(std::move(conversions));
  std::vector<host::SpawnOptions> runs;
  for (size_t i = 0; i < converted.size(); ++i) {
    ASSERT_EQ(converted[i].status, host::ExitStatus::exited(0)) << kFormats[i].file << converted[i].err;
    runs.push_back(speech_run({path(kFormats[i].file), "en-US"}));
  }
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(kFormats[i].file);
    EXPECT_EQ(outcomes[i].status, host::ExitStatus::exited(0));
    EXPECT_EQ(outcomes[i].out, speech_fixtures::kCommandText + "\n");
    EXPECT_EQ(outcomes[i].err, "");
  }
}

TEST_F(SpeechProcess, SilenceAndEmptyAudioGiveAnEmptyLine) {
  ASSERT_TRUE(speech_fixtures::write_wav(path("silence.wav"), 16000, 1,
                                         std::vector<int16_t>(3 * 16000, 0)));
  ASSERT_TRUE(speech_fixtures::write_wav(path("empty.wav"), 44100, 2, {}));
  const std::vector<Outcome> outcomes = run_all(
      {speech_run({path("silence.wav"), "en-US"}), speech_run({path("empty.wav"), "en-US"})});
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.status, host::ExitStatus::exited(0));
    EXPECT_EQ(o.out, "\n");
    EXPECT_EQ(o.err, "");
  }
}

// pocketsphinx with its US English model misses about a third of the words of these read-book
// clips (and so does its own file transcriber); the bound catches audio reaching it damaged.
TEST(SpeechQuality, LibriVoxClipsStayWithinTheWordErrorBound) {
  const std::vector<speech_fixtures::TranscribedClip> clips = speech_fixtures::librivox_clips();
  ASSERT_EQ(clips.size(), 5u);
  std::vector<host::SpawnOptions> runs;
  for (const auto& c : clips) runs.push_back(speech_run({c.wav, "en-US"}));
  const std::vector<Outcome> outcomes = run_all(std::move(runs));
  size_t errors = 0;
  size_t words = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].wav);
    ASSERT_EQ(outcomes[i].status, host::ExitStatus::exited(0)) << outcomes[i].err;
    ASSERT_FALSE(outcomes[i].out.empty());
    EXPECT_EQ(outcomes[i].out.back(), '\n');
    errors += speech_fixtures::word_errors(clips[i].transcript, outcomes[i].out);
    words += speech_fixtures::words_of(clips[i].transcript).size();
  }
  EXPECT_LE(static_cast<double>(errors) / static_cast<double>(words), 0.40)
      << errors << " errors in " << words << " words";
}

// Ten minutes of quiet noise between two copies of the command clip: a copy of the whole audio
// at any stage (19 MB even as 16 kHz mono samples) would raise the peak well past the margin.
// AddressSanitizer keeps freed memory in quarantine, so under it only the transcript of a shorter
// file is checked.
TEST_F(SpeechProcess, LongFileRunsInBoundedMemoryAndJoinsResultsWithASpace) {
  const std::vector<int16_t> clip = speech_fixtures::read_raw(speech_fixtures::kCommandClip);
  std::vector<int16_t> samples = clip;
  uint32_t noise = 12345;  // fixed: the transcript must not vary from run to run
  const int noise_seconds = kAddressSanitizer ? 30 : 600;
  for (int i = 0; i < noise_seconds * 16000; ++i) {
    noise = noise * 1664525u + 1013904223u;
    samples.push_back(static_cast<int16_t>(static_cast<int>(noise >> 28) - 8));
  }
  samples.insert(samples.end(), clip.begin(), clip.end());
  ASSERT_TRUE(speech_fixtures::write_wav(path("long.wav"), 16000, 1, samples));
  samples = {};

  // Peak resident memory of reaped children, the largest so far (wait4's rusage).
  auto children_peak_kib = [] {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;
  };
  const Outcome short_run = run_one({command_wav_, "en-US"});
  ASSERT_EQ(short_run.status, host::ExitStatus::exited(0));
  const long short_peak = children_peak_kib();
  const Outcome long_run = run_one({path("long.wav"), "en-US"});
  const long long_peak = children_peak_kib();

  EXPECT_EQ(long_run.status, host::ExitStatus::exited(0)) << long_run.err;
  EXPECT_EQ(long_run.out,
            speech_fixtures::kCommandText + " " + speech_fixtures::kCommandText + "\n");
  if (kAddressSanitizer) return;
  EXPECT_LE(long_peak, short_peak + 8 * 1024) << "KiB";
  EXPECT_LE(long_peak, 300 * 1024) << "KiB";
}

}  // namespace
