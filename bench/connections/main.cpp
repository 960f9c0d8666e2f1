// Measures connections between two lorquin-p2p sidecars over 127.0.0.1, through their host links:
//  (a) a dial until "conn.opened" has reached both hosts, median and p99 over the first 1,000
//      dials of (b), each closed before the next, against the library's own connect-to-
//      authenticated median measured in this run between two in-process endpoints (target: the
//      median at most 3 times the library's);
//  (b) churn: 10,000 connections opened and closed in sequence; each sidecar's resident memory
//      and open descriptors after 1,000 and after 10,000 (target: memory within 5% and the
//      descriptors equal, so nothing grows with the count); memory is the median over the last
//      64 connections before each mark;
//  (c) 16 connections dialled at once (one sidecar to 16 endpoints of the other): the time until
//      all 16 "conn.opened" have reached the dialling host, median of several rounds.
// Prints the figures, then one line per target ending in "met" or "MISSED".
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "host.h"
#include "loopback_endpoint.h"
#include "mesh_connect.h"
#include "sidecar.h"
#include "mesh/encoding.h"
#include "mesh/endpoint.h"
#include "mesh/keys.h"

namespace {

using bench::Clock;
using bench::ms;
using bench::percentile;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTimedDials = 1000;
constexpr int kChurn = 10000;
constexpr int kLibraryConnects = 1000;
constexpr int kBurst = 16;
constexpr int kBurstRounds = 7;
constexpr double kDialTargetRatio = 3.0;
constexpr double kMemoryTargetGrowth = 0.05;
constexpr std::uint64_t kMemorySamples = 64;

using bench::Sidecar;
using bench::fail;

// Footprints taken one after another up to a mark: the median resident size and the last
// descriptor count.
class Samples {
 public:
  void add(std::pair<double, std::size_t> footprint) {
    rss_kib_.push_back(footprint.first);
    fds_ = footprint.second;
  }
  std::pair<double, std::size_t> mark() const { return {percentile(rss_kib_, 0.5), fds_}; }

 private:
  std::vector<double> rss_kib_;
  std::size_t fds_ = 0;
};

// The median connect-to-authenticated time of the library, two in-process endpoints on two
// worker threads like the sidecar's: the anchor of (a).
double library_connect_median_ms() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::array<std::thread, 2> threads;
  for (auto& t : threads) t = std::thread([&io] { io.run(); });
  auto server = bench::await(io, mesh::Endpoint::bind(io.get_executor(), bench::loopback_settings()));
  auto client = bench::await(io, mesh::Endpoint::bind(io.get_executor(), bench::loopback_settings()));
  if (!server || !client) fail("library bind failed");
  asio::co_spawn(io, bench::serve(*server), asio::detached);
  const mesh::PeerAddr peer{server->public_key(), std::nullopt, server->local_addrs()};
  std::vector<double> times;
  try {
    (void)bench::await(io, bench::dial_many(*client, peer, 20));  // warm-up
    times = bench::await(io, bench::dial_many(*client, peer, kLibraryConnects));
  } catch (const std::exception& e) {
    fail(std::string("library ") + e.what());
  }
  bench::await(io, client->close());
  bench::await(io, server->close());
  work.reset();
  for (auto& t : threads) t.join();
  return percentile(times, 0.5);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
  const double library_ms = library_connect_median_ms();

  // (a) and (b): A dials B, both hosts see the connection, A closes it, both see it end.
  Sidecar a, b;
  const json a_ready = a.open("a");
  const json b_ready = b.open("b");
  a.allow("a", {b_ready});
  b.allow("b", {a_ready});
  std::vector<double> dial_ms;
  // Resident memory wavers with where the allocator's free chunks happen to lie, so each mark
  // takes the median of the sizes after each of the last kMemorySamples connections before it;
  // the descriptors are counted at the mark itself.
  Samples a_near_1000, b_near_1000, a_near_end, b_near_end;
  for (std::uint64_t i = 1; i <= kChurn; ++i) {
    const auto t0 = Clock::now();
    a.send(bench::dial_request("a", b_ready, i));
    const json opened = a.expect("conn.opened");
    b.expect("conn.opened");
    if (i <= kTimedDials) dial_ms.push_back(ms(Clock::now() - t0));
    a.send({{"type", "conn.close"}, {"conn", opened["conn"]}});
    a.expect("conn.closed");
    b.expect("conn.closed");
    if (i > 1000 - kMemorySamples && i <= 1000) {
      a_near_1000.add(a.footprint());
      b_near_1000.add(b.footprint());
    }
    if (i > kChurn - kMemorySamples) {
      a_near_end.add(a.footprint());
      b_near_end.add(b.footprint());
    }
  }
  const auto a_at_1000 = a_near_1000.mark();
  const auto b_at_1000 = b_near_1000.mark();
  const auto a_at_end = a_near_end.mark();
  const auto b_at_end = b_near_end.mark();

  // (c): A dials 16 endpoints of C at once.
  Sidecar c;
  std::vector<json> c_ready;
  for (int i = 0; i < kBurst; ++i) c_ready.push_back(c.open("c" + std::to_string(i)));
  a.allow("a", c_ready);
  for (int i = 0; i < kBurst; ++i) c.allow("c" + std::to_string(i), {a_ready});
  std::vector<double> burst_ms;
  std::uint64_t id = 1000000;
  for (int round = 0; round < kBurstRounds; ++round) {
    const auto t0 = Clock::now();
    for (const json& to : c_ready) a.send(bench::dial_request("a", to, ++id));
    std::vector<json> opened;
    for (int i = 0; i < kBurst; ++i) opened.push_back(a.expect("conn.opened"));
    burst_ms.push_back(ms(Clock::now() - t0));
    for (const json& o : opened) a.send({{"type", "conn.close"}, {"conn", o["conn"]}});
    for (int i = 0; i < kBurst; ++i) a.expect("conn.closed");
  }

  const double median = percentile(dial_ms, 0.5);
  const double p99 = percentile(dial_ms, 0.99);
  const auto growth = [](double before, double after) { return (after - before) / before; };
  std::printf("library connect to authenticated connection (in-process, %d): median %.3f ms\n",
              kLibraryConnects, library_ms);
  std::printf("(a) dial to \"conn.opened\" on both hosts (%d dials): median %.3f ms, p99 %.3f ms\n",
              kTimedDials, median, p99);
  std::printf("(b) churn of %d connections:\n", kChurn);
  std::printf("    dialling sidecar: %.0f KiB, %zu fds after 1,000; %.0f KiB, %zu fds after %d\n",
              a_at_1000.first, a_at_1000.second, a_at_end.first, a_at_end.second, kChurn);
  std::printf("    accepting sidecar: %.0f KiB, %zu fds after 1,000; %.0f KiB, %zu fds after %d\n",
              b_at_1000.first, b_at_1000.second, b_at_end.first, b_at_end.second, kChurn);
  std::printf("(c) %d dials at once until all \"conn.opened\": median %.3f ms over %d rounds"
              " (%.2f times one dial's median)\n",
              kBurst, percentile(burst_ms, 0.5), kBurstRounds, percentile(burst_ms, 0.5) / median);

  const double ratio = median / library_ms;
  std::printf("(a) median dial %.3f ms vs %.1f x library %.3f ms: ratio %.2f: %s\n", median,
              kDialTargetRatio, library_ms, ratio, verdict(ratio <= kDialTargetRatio));
  const double ga = growth(a_at_1000.first, a_at_end.first);
  const double gb = growth(b_at_1000.first, b_at_end.first);
  std::printf("(b) dialling sidecar memory %+.1f%% from 1,000 to %d (target within 5%%): %s\n",
              ga * 100, kChurn, verdict(std::abs(ga) <= kMemoryTargetGrowth));
  std::printf("(b) accepting sidecar memory %+.1f%% from 1,000 to %d (target within 5%%): %s\n",
              gb * 100, kChurn, verdict(std::abs(gb) <= kMemoryTargetGrowth));
  std::printf("(b) descriptors equal after 1,000 and %d (%zu/%zu, %zu/%zu): %s\n", kChurn,
              a_at_1000.second, a_at_end.second, b_at_1000.second, b_at_end.second,
              verdict(a_at_1000.second == a_at_end.second && b_at_1000.second == b_at_end.second));
  return 0;
}
