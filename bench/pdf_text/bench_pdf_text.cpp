// bench_pdf_text: lorquin-pdf-text against its targets, in one run.
// (a) time per request for a 200-page text document made here, over the program's pipes, against
//     pdftotext extracting the same file (process start included, runs alternating), medians;
//     target: at most 1.25 times pdftotext's time.
// (b) the program's resident memory after 1,000 requests against after 10, in a session that
//     mixes the 200-page document with refused and undecodable requests; target: within 10%.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "pdf_fixtures.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimedRuns = 15;
constexpr int kMemoryEarly = 10;
constexpr int kMemoryLate = 1000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The child's resident set in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Sends one request line and returns its answer line; ends the benchmark if none comes.
std::string ask(host::Process& child, const std::string& line) {
  if (child.write_stdin(line + "\n")) {
    std::fprintf(stderr, "lorquin-pdf-text does not read its input\n");
    std::exit(1);
  }
  const std::optional<std::string> answer = child.read_line(host::Output::kStdout);
  if (!answer) {
    std::fprintf(stderr, "lorquin-pdf-text gave no answer\n");
    std::exit(1);
  }
  return *answer;
}

std::string request(const std::string& path) { return "{\"id\":\"b\",\"path\":\"" + path + "\"}"; }

void verdict(const char* what, double value, const char* target, bool ok) {
  std::printf("  %-52s %7.3f  (target %s)  %s\n", what, value, target, ok ? "met" : "MISSED");
}

}  // namespace

int main() {
  const std::string pdftotext = "/usr/bin/pdftotext";
  if (!std::filesystem::exists(pdftotext)) {
    std::fprintf(stderr, "bench_pdf_text: %s is missing (package poppler-utils)\n",
                 pdftotext.c_str());
    return 1;
  }
  const host::TempDir dir("bench-pdf-text");
  const std::string big =
      dir.write("text200.pdf", pdf_fixture::make_pdf(pdf_fixture::text_document(200, 40))).string();
  const std::string locked =
      dir.write("locked.pdf",
                pdf_fixture::make_pdf(
                    {.pages = {{}}, .encryption = pdf_fixture::Encryption::kUserPassword}))
          .string();
  const std::string attached =
      dir.write("attached.pdf",
                pdf_fixture::make_pdf(
                    {.pages = {{.lines = {"x"}, .annotations = {{.type = "FileAttachment"}}}}}))
          .string();
  const std::string reference_out = dir.file("pdftotext.txt");

  host::Process child({.program = host::built_program("lorquin-pdf-text")});
  const std::string first = ask(child, request(big));  // warms the page cache and the program
  if (first.find("\"pages\":200") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %.200s\n", first.c_str());
    return 1;
  }

  // (a) Alternating runs, so that both see the same cache state.
  std::vector<double> ours, theirs;
  for (int r = 0; r < kTimedRuns; ++r) {
    auto start = Clock::now();
    (void)ask(child, request(big));
    ours.push_back(seconds_since(start));
    start = Clock::now();
    const pid_t pid = bench::spawn({pdftotext, big, reference_out}, "");
    const bench::Exit exit = bench::wait_exit(pid);
    theirs.push_back(seconds_since(start));
    if (pid < 0 || exit.code != 0) {
      std::fprintf(stderr, "pdftotext failed\n");
      return 1;
    }
  }
  const double ours_s = median(ours), theirs_s = median(theirs);

  child.close_stdin();
  (void)child.wait();

  // (b) A fresh session of mixed requests, each kind as often in the first 10 as later.
  const std::vector<std::string> mix = {request(big), request(locked), request(attached),
                                        "{\"id\":\"b\"}", request(big + ".missing")};
  host::Process session({.program = host::built_program("lorquin-pdf-text")});
  long early_kib = -1;
  for (int asked = 0; asked < kMemoryLate; ++asked) {
    if (asked == kMemoryEarly) early_kib = resident_kib(session.pid());
    (void)ask(session, mix[asked % mix.size()]);
  }
  const long late_kib = resident_kib(session.pid());
  session.close_stdin();
  (void)session.wait();

  std::printf("bench_pdf_text\n");
  std::printf(
      "(a) 200-page text document (%.0f KiB text): lorquin-pdf-text %.1f ms per request, "
      "pdftotext %.1f ms per run (medians of %d, alternating)\n",
      static_cast<double>(std::filesystem::file_size(reference_out)) / 1024.0, ours_s * 1e3,
      theirs_s * 1e3, kTimedRuns);
  std::printf("(b) resident memory after %d requests %ld KiB, after %d requests %ld KiB\n",
              kMemoryEarly, early_kib, kMemoryLate, late_kib);
  const double time_ratio = ours_s / theirs_s;
  const double memory_ratio = static_cast<double>(late_kib) / static_cast<double>(early_kib);
  verdict("(a) time per request / pdftotext", time_ratio, "<= 1.25", time_ratio <= 1.25);
  verdict("(b) resident memory after 1,000 / after 10 requests", memory_ratio, "<= 1.10",
          memory_ratio <= 1.10);
  return 0;
}
