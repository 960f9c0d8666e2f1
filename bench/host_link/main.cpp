// Measures lorquin-p2p's host link from the host's side:
//  (a) 1 GiB of 65536-byte data frames for a stream that was never opened, written into the
//      sidecar's standard input after the hello, against cat moving the same bytes from a pipe
//      to /dev/null (target: at most 1.5 times cat's wall time);
//  (b) 200,000 control frames of an unknown type, every error reply read: messages per second
//      (median of 3 runs);
//  (c) resident memory of the sidecar, idle after the hello (target: at most 10 MiB).
// (a) alternates the two programs run by run and compares the medians. Prints the figures, then
// one line per target ending in "met" or "MISSED".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kPayloadBytes = 65532;  // a 65536-byte data body
constexpr std::size_t kFramesPerWrite = 16;
constexpr int kControlMessages = 200000;
constexpr int kRuns = 7;
constexpr int kControlRuns = 3;
constexpr double kIntakeTarget = 1.5;
constexpr double kIdleRssTargetMiB = 10.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_host_link: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the sidecar and completes the hello exchange.
host::Process start_sidecar() {
  host::Process p({.program = host::built_program("lorquin-p2p")});
  if (!p.wait_for_type("hello", host::after(30s))) fail("no hello from lorquin-p2p");
  if (p.send_control({{"type", "hello"}, {"protocol", 2}, {"minReaderVersion", 2}})) {
    fail("cannot send the hello");
  }
  return p;
}

// Waits until everything sent before has been handled: an unknown command is answered in
// order, after every frame before it.
void sync(host::Process& p, const std::string& marker) {
  if (p.send_control({{"type", marker}})) fail("cannot send " + marker);
  auto reply = p.wait_for(
      [&](const nlohmann::json& m) { return m.value("about", std::string()) == marker; },
      host::after(600s));
  if (!reply) fail("no reply to " + marker);
}

// 16 data frames for stream 0xFFFFFFF0 back to back, written repeatedly.
host::Bytes data_block() {
  const host::Bytes frame = host::encode_data(0xFFFFFFF0u, host::Bytes(kPayloadBytes, 0x5A));
  host::Bytes block;
  for (std::size_t i = 0; i < kFramesPerWrite; ++i) block.insert(block.end(), frame.begin(), frame.end());
  return block;
}

std::size_t blocks_for_one_gib(const host::Bytes& block) {
  return (kGiB + block.size() - 1) / block.size();
}

void write_blocks(host::Process& p, const host::Bytes& block, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (p.write_stdin(block, host::after(600s))) fail("writing stdin failed");
  }
}

double time_sidecar_intake(const host::Bytes& block, std::size_t blocks) {
  host::Process p = start_sidecar();
  sync(p, "bench.ready");
  const auto start = Clock::now();
  write_blocks(p, block, blocks);
  sync(p, "bench.done");
  const double t = seconds_since(start);
  p.close_stdin();
  p.wait(host::after(30s));
  return t;
}

double time_cat(const host::Bytes& block, std::size_t blocks) {
  host::Process p({.program = "/bin/sh", .args = {"-c", "exec cat >/dev/null"}});
  const auto start = Clock::now();
  write_blocks(p, block, blocks);
  p.close_stdin();
  auto status = p.wait(host::after(600s));
  const double t = seconds_since(start);
  if (!status || !(*status == host::ExitStatus::exited(0))) fail("cat failed");
  return t;
}

double control_rate() {
  host::Process p = start_sidecar();
  sync(p, "bench.ready");
  const host::Bytes one = host::encode_control({{"type", "bench.unknown"}});
  host::Bytes all;
  all.reserve(one.size() * kControlMessages);
  for (int i = 0; i < kControlMessages; ++i) all.insert(all.end(), one.begin(), one.end());
  const auto start = Clock::now();
  // The writer reads the replies into its buffer while it waits for room in the pipe.
  if (p.write_stdin(all, host::after(600s))) fail("writing the commands failed");
  for (int i = 0; i < kControlMessages; ++i) {
    host::Frame f = p.next_frame(host::after(600s));
    if (!f.is_control() || f.control.value("code", std::string()) != "unknown_type") {
      fail("unexpected reply to command " + std::to_string(i));
    }
  }
  const double t = seconds_since(start);
  p.close_stdin();
  p.wait(host::after(30s));
  return kControlMessages / t;
}

double idle_rss_mib() {
  host::Process p = start_sidecar();
  sync(p, "bench.ready");
  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  fail("no VmRSS for the sidecar");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
  const host::Bytes block = data_block();
  const std::size_t blocks = blocks_for_one_gib(block);
  const double gib = static_cast<double>(block.size() * blocks) / static_cast<double>(kGiB);

  std::vector<double> cat_s, sidecar_s;
  for (int run = 0; run < kRuns; ++run) {
    cat_s.push_back(time_cat(block, blocks));
    sidecar_s.push_back(time_sidecar_intake(block, blocks));
  }
  const double cat_t = median(cat_s), sidecar_t = median(sidecar_s);
  std::vector<double> rates;
  for (int run = 0; run < kControlRuns; ++run) rates.push_back(control_rate());
  const double rate = median(rates);
  const double rss = idle_rss_mib();

  std::printf("data intake, %.3f GiB of 65536-byte data frames (median of %d runs each):\n", gib,
              kRuns);
  std::printf("  cat to /dev/null  %.3f s  (%.0f MiB/s)\n", cat_t, gib * 1024 / cat_t);
  std::printf("  lorquin-p2p       %.3f s  (%.0f MiB/s)\n", sidecar_t, gib * 1024 / sidecar_t);
  std::printf("  runs, cat / lorquin-p2p (s):");
  for (int run = 0; run < kRuns; ++run) std::printf(" %.3f/%.3f", cat_s[run], sidecar_s[run]);
  std::printf("\n");
  std::printf(
      "control messages: %d unknown-type commands, all replies read: %.0f messages/s (median of "
      "%d runs)\n",
      kControlMessages, rate, kControlRuns);
  std::printf("idle resident memory after the hello: %.2f MiB\n", rss);
  const double ratio = sidecar_t / cat_t;
  std::printf("(a) data intake / cat: %.2f (target <= %.1f): %s\n", ratio, kIntakeTarget,
              verdict(ratio <= kIntakeTarget));
  std::printf("(c) idle memory: %.2f MiB (target <= %.0f MiB): %s\n", rss, kIdleRssTargetMiB,
              verdict(rss <= kIdleRssTargetMiB));
  return 0;
}
