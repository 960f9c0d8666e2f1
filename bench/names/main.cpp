// Measures lorquin-names on a tiny random-weight model and prints each figure beside its target:
// (a) the median time per request (written request to answer line, over a running program)
//     against llama.cpp's simple example on the same prompt, greedy, 24 tokens, built from the
//     same sources: its time after the model has loaded (tokenising, a context, the prompt, the
//     tokens), median of several runs; target <= 1.1x;
// (b) the median time from process start to the probe answer (a figure);
// (c) resident memory after 550 requests against after 50: flat, within 1 MiB.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "process.h"
#include "temp_dir.h"
#include "tiny_model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 550;
constexpr int kTimedFrom = 50;  // requests before this one warm up
constexpr int kSimpleRuns = 15;
constexpr int kProbeRuns = 15;
// The conversation of every request, as the tiny model's chat template renders it.
constexpr const char* kInstructions = "Suggest a short name for this.";
constexpr const char* kPrompt = "A photo of a cat asleep on a red sofa in the sun";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_names: %s\n", what.c_str());
  std::exit(1);
}

// llama-simple's "name = value ms" figure from its performance report.
double simple_figure(const std::string& report, const std::string& name) {
  const std::size_t at = report.find(name + " =");
  if (at == std::string::npos) fail("no '" + name + "' in llama-simple's report:\n" + report);
  return std::stod(report.substr(at + name.size() + 2));
}

}  // namespace

int main() {
  const host::TempDir dir("bench-names");
  const std::string model = dir.file("tiny.gguf");
  if (!names::testing::write_tiny_model(model, {})) fail("cannot write the tiny model");
  const std::vector<std::pair<std::string, std::string>> env = {{"LORQUIN_NAMES_MODEL", model}};

  // (a) and (c): one running program, one request at a time.
  std::vector<double> request_ms;
  long rss_before = 0;
  long rss_after = 0;
  std::string text;
  {
    host::Process p({.program = host::built_program("lorquin-names"), .env = env});
    const std::string line =
        nlohmann::json{{"id", "r"}, {"instructions", kInstructions}, {"prompt", kPrompt}}.dump() +
        "\n";
    for (int i = 0; i < kRequests; ++i) {
      const auto start = Clock::now();
      if (p.write_stdin(line)) fail("write to lorquin-names");
      const auto answer = p.read_line(host::Output::kStdout);
      if (!answer) fail("no answer from lorquin-names");
      if (i >= kTimedFrom) request_ms.push_back(ms_since(start));
      if (i == 0) text = nlohmann::json::parse(*answer).value("text", "");
      if (i == kTimedFrom - 1) rss_before = rss_kib(p.pid());
    }
    rss_after = rss_kib(p.pid());
    p.close_stdin();
    if (p.wait() != host::ExitStatus::exited(0)) fail("lorquin-names did not exit with 0");
  }

  // The anchor: the same conversation, rendered by the same template, through llama-simple.
  // Its -n counts the prompt's last position, so 25 gives 24 tokens.
  const std::string rendered = std::string("<|system|>\n") + kInstructions + "<|end|>\n<|user|>\n" +
                               kPrompt + "<|end|>\n<|assistant|>\n";
  const std::string simple = host::built_program("llama-simple");
  const std::string report_path = dir.file("simple.txt");
  std::vector<double> simple_ms;
  std::vector<double> simple_compute_ms;
  for (int i = 0; i < kSimpleRuns; ++i) {
    const pid_t pid = bench::spawn({simple, "-m", model, "-n", "25", rendered}, report_path);
    if (pid < 0 || bench::wait_exit(pid).code != 0) fail("llama-simple failed");
    std::stringstream report;
    report << std::ifstream(report_path).rdbuf();
    simple_ms.push_back(simple_figure(report.str(), "total time") -
                        simple_figure(report.str(), "load time"));
    simple_compute_ms.push_back(simple_figure(report.str(), "prompt eval time") +
                                simple_figure(report.str(), "eval time"));
    if (i == 0 && report.str().find(text) == std::string::npos) {
      std::printf("note: llama-simple's text differs from lorquin-names' (\"%s\")\n", text.c_str());
    }
  }

  // (b) process start to the probe answer.
  std::vector<double> probe_ms;
  for (int i = 0; i < kProbeRuns; ++i) {
    const auto start = Clock::now();
    host::Process p(
        {.program = host::built_program("lorquin-names"), .args = {"--probe"}, .env = env});
    if (!p.read_line(host::Output::kStdout)) fail("no probe answer");
    probe_ms.push_back(ms_since(start));
    if (p.wait() != host::ExitStatus::exited(0)) fail("probe did not exit with 0");
  }

  const double ours = median(request_ms);
  const double anchor = median(simple_ms);
  std::printf(
      "llama-simple per generation after load: %.3f ms (of which prompt and tokens %.3f ms; "
      "it runs llama.cpp's default of 4 threads, lorquin-names runs a model this small on "
      "one)\n",
      anchor, median(simple_compute_ms));
  std::printf("time per request: %.3f ms vs llama-simple %.3f ms = %.2fx (target <= 1.1x) %s\n",
              ours, anchor, ours / anchor, ours <= 1.1 * anchor ? "met" : "MISSED");
  std::printf("process start to probe answer: %.2f ms (median of %d)\n", median(probe_ms),
              kProbeRuns);
  const long growth = rss_after - rss_before;
  std::printf(
      "resident memory over requests %d..%d: %ld -> %ld KiB, growth %ld KiB "
      "(target <= 1024 KiB) %s\n",
      kTimedFrom, kRequests, rss_before, rss_after, growth, growth <= 1024 ? "met" : "MISSED");
  return 0;
}
