// Measures lorquin-speech against Debian's pocketsphinx_continuous (same model, -infile) on the
// LibriVox clips and the command clip of pocketsphinx-testdata, in one run with the two programs
// alternating: (a) the real-time factor (median over runs of the wall time for all clips, over
// the clips' audio duration) against 1.1 x the anchor's, (b) the word error rate on the LibriVox
// clips against the anchor's, (c) peak resident memory above what the program holds once started
// (FFmpeg's ~140 shared libraries, which the anchor does not load; measured by "--probe") against
// 1.1 x the anchor's peak. Start-up time and CPU time per audio second of both programs are
// printed beside the figures.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_file.h"
#include "child.h"
#include "fixtures.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
const std::string kModel = "/usr/share/pocketsphinx/model/en-us";

struct Clip {
  std::string wav;
  std::string transcript;  // empty when none is known
  double seconds = 0;
};

struct Run {
  double wall_s = 0;
  double cpu_s = 0;  // user + system
  long peak_kib = 0;
  std::string text;
};

double audio_seconds(const std::string& path) {
  lorquin::Result<speech::AudioFile> file = speech::AudioFile::open(path);
  if (!file) return 0;
  std::vector<int16_t> buf(1 << 16);
  size_t samples = 0;
  for (;;) {
    lorquin::Result<size_t> got = file->read(buf);
    if (!got || *got == 0) break;
    samples += *got;
  }
  return static_cast<double>(samples) / speech::kSampleRate;
}

// Runs `args` with its output in `output_file`; its wall time, peak memory and output.
Run timed(const std::vector<std::string>& args, const std::string& output_file,
          int want_status = 0) {
  const auto start = Clock::now();
  const pid_t pid = bench::spawn(args, output_file);
  if (pid < 0) {
    std::perror(args[0].c_str());
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  Run r;
  r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != want_status) {
    std::fprintf(stderr, "%s failed on %s\n", args[0].c_str(), args[1].c_str());
    std::exit(1);
  }
  r.peak_kib = ru.ru_maxrss;
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  std::ifstream in(output_file);
  r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void target(const char* what, double ours, double limit, const char* unit) {
  std::printf("%-44s %10.3f %s  target <= %.3f %s  %s\n", what, ours, unit, limit, unit,
              ours <= limit ? "met" : "MISSED");
}

}  // namespace

int main() {
  const host::TempDir dir("bench-speech");
  std::vector<Clip> clips;
  for (const auto& c : speech_fixtures::librivox_clips()) clips.push_back({c.wav, c.transcript});
  const std::string command = dir.file("command.wav");
  if (!speech_fixtures::write_wav(command, 16000, 1,
                                  speech_fixtures::read_raw(speech_fixtures::kCommandClip))) {
    return 1;
  }
  clips.push_back({command, speech_fixtures::kCommandText});
  double audio_s = 0;
  for (auto& c : clips) audio_s += c.seconds = audio_seconds(c.wav);
  if (clips.size() != 6 || audio_s <= 0) {
    std::fprintf(stderr, "bench_speech: pocketsphinx-testdata is not installed\n");
    return 1;
  }

  const std::string ours = host::built_program("lorquin-speech");
  const std::string out = dir.file("out.txt");
  std::vector<double> our_walls, anchor_walls, our_starts, anchor_starts, our_cpus, anchor_cpus;
  long our_peak = 0, anchor_peak = 0, our_start_peak = 0;
  std::vector<std::string> our_texts(clips.size()), anchor_texts(clips.size());
  for (int run = 0; run < kRuns; ++run) {
    double our_wall = 0, anchor_wall = 0, our_cpu = 0, anchor_cpu = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Run a = timed({"/usr/bin/pocketsphinx_continuous", "-infile", clips[i].wav, "-hmm",
                           kModel + "/en-us", "-lm", kModel + "/en-us.lm.bin", "-dict",
                           kModel + "/cmudict-en-us.dict", "-logfn", "/dev/null"},
                          out);
      const Run o = timed({ours, clips[i].wav, "en-US"}, out);
      anchor_wall += a.wall_s;
      our_wall += o.wall_s;
      anchor_cpu += a.cpu_s;
      our_cpu += o.cpu_s;
      anchor_peak = std::max(anchor_peak, a.peak_kib);
      our_peak = std::max(our_peak, o.peak_kib);
      anchor_texts[i] = a.text;
      our_texts[i] = o.text;
    }
    anchor_walls.push_back(anchor_wall);
    our_walls.push_back(our_wall);
    anchor_cpus.push_back(anchor_cpu);
    our_cpus.push_back(our_cpu);
    // Start-up alone: the probe, and the anchor printing its usage.
    const Run p = timed({ours, "--probe"}, out);
    our_starts.push_back(p.wall_s);
    our_start_peak = std::max(our_start_peak, p.peak_kib);
    anchor_starts.push_back(
        timed({"/usr/bin/pocketsphinx_continuous", "-logfn", "/dev/null"}, out, 1).wall_s);
  }

  size_t words = 0, our_errors = 0, anchor_errors = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].wav == command) continue;
    words += speech_fixtures::words_of(clips[i].transcript).size();
    our_errors += speech_fixtures::word_errors(clips[i].transcript, our_texts[i]);
    anchor_errors += speech_fixtures::word_errors(clips[i].transcript, anchor_texts[i]);
  }
  const double our_rtf = median(our_walls) / audio_s;
  const double anchor_rtf = median(anchor_walls) / audio_s;
  const double our_wer = static_cast<double>(our_errors) / static_cast<double>(words);
  const double anchor_wer = static_cast<double>(anchor_errors) / static_cast<double>(words);
  std::printf("%zu clips, %.1f s of audio, %d runs; anchor pocketsphinx_continuous: real-time "
              "factor %.3f, word error rate %.3f, peak %.1f MiB\n",
              clips.size(), audio_s, kRuns, anchor_rtf, anchor_wer, anchor_peak / 1024.0);
  std::printf("CPU seconds per audio second (median): lorquin-speech %.3f, anchor %.3f\n",
              median(our_cpus) / audio_s, median(anchor_cpus) / audio_s);
  std::printf("start-up (median): lorquin-speech %.3f s, peak %.1f MiB; anchor %.3f s\n",
              median(our_starts), our_start_peak / 1024.0, median(anchor_starts));
  std::printf("command clip: %s", our_texts.back().c_str());
  target("real-time factor (1.1 x anchor)", our_rtf, 1.1 * anchor_rtf, "");
  target("word error rate, LibriVox clips (<= anchor)", our_wer, anchor_wer, "");
  std::printf("peak resident memory: lorquin-speech %.1f MiB, anchor %.1f MiB\n", our_peak / 1024.0,
              anchor_peak / 1024.0);
  target("peak memory above start-up (1.1 x anchor)", (our_peak - our_start_peak) / 1024.0,
         1.1 * anchor_peak / 1024.0, "MiB");
  return 0;
}
