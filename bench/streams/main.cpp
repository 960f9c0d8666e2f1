// Measures streams between two lorquin-p2p sidecars over 127.0.0.1, through their host links:
//  (a) one stream carrying 1 GiB from host A through both sidecars to host B in 65532-byte data
//      frames (plain frames of 65528 bytes), every byte checked at B: MB/s and CPU seconds per GiB
//      of each sidecar, against the library's own one-stream throughput measured in this run
//      (target: at least 60% of it); medians of three runs each;
//  (b) 16 streams at once, 64 MiB each: aggregate MB/s;
//  (c) the open round trip: "stream.open" until "stream.opened" has reached both hosts (the peer
//      learns of a stream with its first bytes, so an empty frame follows the open), median over
//      1,000 streams;
//  (d) peak resident memory of a receiving sidecar whose host stops reading while the other host
//      keeps sending for 10 s (target: at most 64 MiB).
// Prints the figures, then one line per target ending in "met" or "MISSED".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "mesh_bulk.h"
#include "mesh_connect.h"
#include "program.h"
#include "sidecar.h"
#include "stream_pattern.h"

namespace {

using bench::Clock;
using bench::fail;
using bench::kGiB;
using bench::Sidecar;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kBody = 65528;  // one plain frame per data frame
constexpr std::uint64_t kOneStreamBytes = kGiB;
constexpr int kStreams = 16;
constexpr std::uint64_t kPerStreamBytes = 64ull << 20;
constexpr int kOpens = 1000;
constexpr auto kSlowReaderTime = 10s;
constexpr int kRuns = 3;
constexpr double kThroughputTarget = 0.60;
constexpr double kMemoryTargetMiB = 64.0;

// Two sidecars with one own endpoint each, allowed to each other and connected; the connection's
// id at A.
struct Pair {
  Pair() {
    const json a_ready = a.open("a");
    const json b_ready = b.open("b");
    a.allow("a", {b_ready});
    b.allow("b", {a_ready});
    a.send(bench::dial_request("a", b_ready, 1));
    conn = a.expect("conn.opened")["conn"];
    b.expect("conn.opened");
  }
  Sidecar a, b;
  std::uint64_t conn = 0;
};

// The plain frame at stream offset `offset` of a run: length, then the pattern.
host::Bytes frame_at(std::uint64_t offset) {
  host::Bytes f{0, 0, 0xFF, 0xF8};  // 65528
  const auto body = bench::expected(offset, kBody);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::uint64_t frames_for(std::uint64_t bytes) { return (bytes + kBody - 1) / kBody; }

// Waits for the next frame of `stream` at B and checks it.
void check_frame(host::Process& b, std::uint32_t stream, std::uint64_t offset) {
  std::optional<host::Bytes> got = b.wait_for_data(stream, kBody + 4, host::after(60s));
  if (!got) fail("data stopped coming");
  if (!std::equal(got->begin(), got->end(), frame_at(offset).begin())) fail("a byte changed");
}

// Opens host stream `id` at A and sends its first (empty) frame; B's id for it.
std::uint32_t open_stream(Pair& p, std::uint32_t id) {
  p.a.send({{"type", "stream.open"}, {"conn", p.conn}, {"stream", id}});
  const host::Bytes empty{0, 0, 0, 0};
  if (p.a.process().send_data(id, empty)) fail("cannot write to a sidecar");
  p.a.expect("stream.opened");
  // Not Sidecar::expect, which would drop the data frames of other streams read on the way.
  const std::optional<json> opened = p.b.process().wait_for_type("stream.opened", host::after(60s));
  if (!opened) fail("no stream.opened at the peer");
  return (*opened)["stream"].get<std::uint32_t>();
}

struct OneStream {
  double mb_s = 0, a_cpu_per_gib = 0, b_cpu_per_gib = 0;
};

// (a) and (b): `streams` streams of `bytes` each, sent round-robin by one thread, checked at B.
OneStream measure_streams(int streams, std::uint64_t bytes) {
  Pair p;
  std::vector<std::uint32_t> at_a, at_b;
  for (int i = 0; i < streams; ++i) {
    at_a.push_back(static_cast<std::uint32_t>(2 * i + 1));
    at_b.push_back(open_stream(p, at_a.back()));
  }
  for (std::uint32_t id : at_b) {  // the empty first frames
    if (!p.b.process().wait_for_data(id, 4, host::after(60s))) fail("no first frame");
  }
  const std::uint64_t frames = frames_for(bytes);
  const double a_cpu0 = bench::process_cpu(p.a.process().pid());
  const double b_cpu0 = bench::process_cpu(p.b.process().pid());
  // The sender keeps at most kAhead frames per stream beyond what B's host has checked, as a
  // host must to stay under the 4 MiB of queued bytes per stream.
  constexpr std::uint64_t kAhead = 32;
  std::mutex mu;
  std::condition_variable progressed;
  std::uint64_t checked = 0;  // rounds checked at B
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (std::uint64_t f = 0; f < frames; ++f) {
      {
        std::unique_lock lock(mu);
        progressed.wait(lock, [&] { return f < checked + kAhead; });
      }
      const host::Bytes frame = frame_at(f * kBody);
      for (std::uint32_t id : at_a) {
        if (p.a.process().send_data(id, frame, host::after(60s))) fail("sending stopped");
      }
    }
  });
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint32_t id : at_b) check_frame(p.b.process(), id, f * kBody);
    std::lock_guard lock(mu);
    checked = f + 1;
    progressed.notify_one();
  }
  const double s = bench::seconds(Clock::now() - t0);
  sender.join();
  const std::uint64_t total = frames * (kBody + 4) * static_cast<std::uint64_t>(streams);
  return {bench::mb_per_s(total, s),
          bench::per_gib(bench::process_cpu(p.a.process().pid()) - a_cpu0, total),
          bench::per_gib(bench::process_cpu(p.b.process().pid()) - b_cpu0, total)};
}

// (c) The open round trip, median in milliseconds.
double measure_open_round_trip() {
  Pair p;
  std::vector<double> times;
  for (int i = 0; i < kOpens; ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    const auto t0 = Clock::now();
    const std::uint32_t at_b = open_stream(p, id);
    times.push_back(bench::ms(Clock::now() - t0));
    // Both directions finished, so the connection's 16 host streams are never used up.
    p.a.send({{"type", "stream.finish"}, {"stream", id}});
    p.b.send({{"type", "stream.finish"}, {"stream", at_b}});
    p.a.expect("stream.ended");
    p.b.expect("stream.ended");
  }
  return bench::percentile(times, 0.5);
}

// (d) Peak resident memory of B, in MiB, while its host reads nothing and A's host sends.
double measure_slow_reader_peak_mib() {
  Pair p;
  open_stream(p, 1);
  const host::Bytes frame = frame_at(0);
  const auto end = Clock::now() + kSlowReaderTime;
  while (Clock::now() < end) {
    // Past the 4 MiB limit A drops the frames; the sending goes on regardless.
    if (p.a.process().send_data(1, frame, host::after(60s))) fail("sending stopped");
  }
  std::ifstream status("/proc/" + std::to_string(p.b.process().pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  fail("no VmHWM");
}

template <typename T, typename Key>
T median_by(std::vector<T> runs, Key key) {
  std::sort(runs.begin(), runs.end(), [&](const T& x, const T& y) { return key(x) < key(y); });
  return runs[runs.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
  // The library's endpoints run as they do in the sidecar, with its allocator policy: without
  // it every large stream buffer is a fresh mapping and the library's figure measures page faults.
  p2p::tune_allocator();
  std::vector<OneStream> sidecar_runs;
  std::vector<bench::MeshBulk> library_runs;
  for (int r = 0; r < kRuns; ++r) {
    library_runs.push_back(
        bench::measure_mesh_bulk(bench::Placement::kConnectionStrand, kOneStreamBytes));
    sidecar_runs.push_back(measure_streams(1, kOneStreamBytes));
  }
  const OneStream one = median_by(sidecar_runs, [](const OneStream& o) { return o.mb_s; });
  const bench::MeshBulk lib =
      median_by(library_runs, [](const bench::MeshBulk& m) { return m.mb_s; });
  const OneStream many = measure_streams(kStreams, kPerStreamBytes);
  const double open_ms = measure_open_round_trip();
  const double peak_mib = measure_slow_reader_peak_mib();

  std::printf("(a) one stream, 1 GiB through two sidecars: %.0f MB/s; CPU s/GiB: sending sidecar "
              "%.2f, receiving sidecar %.2f (medians of %d)\n",
              one.mb_s, one.a_cpu_per_gib, one.b_cpu_per_gib, kRuns);
  std::printf("    library, one stream on the connection's executor: %.0f MB/s; CPU s/GiB: sender "
              "%.2f, receiver %.2f\n",
              lib.mb_s, lib.sender_cpu_per_gib, lib.receiver_cpu_per_gib);
  std::printf("(b) 16 streams at once, 64 MiB each: %.0f MB/s in all; CPU s/GiB: %.2f, %.2f\n",
              many.mb_s, many.a_cpu_per_gib, many.b_cpu_per_gib);
  std::printf("(c) stream open round trip, median of %d: %.3f ms\n", kOpens, open_ms);
  std::printf("(d) receiving sidecar whose host does not read, 10 s of sending: peak %.1f MiB\n",
              peak_mib);
  const double ratio = one.mb_s / lib.mb_s;
  std::printf("target (a) sidecar stream >= %.0f%% of the library's: %.0f%% %s\n",
              kThroughputTarget * 100, ratio * 100, verdict(ratio >= kThroughputTarget));
  std::printf("target (d) peak memory <= %.0f MiB: %.1f MiB %s\n", kMemoryTargetMiB, peak_mib,
              verdict(peak_mib <= kMemoryTargetMiB));
  return 0;
}
