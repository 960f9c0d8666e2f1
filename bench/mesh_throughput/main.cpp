// Measures, over 127.0.0.1: 1,000 streams of 64 KiB on one mesh connection (total time, peak
// RSS), then one mesh stream carrying 1 GiB with every byte checked (MB/s, CPU seconds per GiB
// of each side), iperf3 over TCP moving 1 GiB, and the packaged ngtcp2 reference client
// fetching a 1 GiB body from the reference server, all in the same run; each transfer three
// times, reporting the median. Prints the figures and the ratios to the targets last.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "loopback_endpoint.h"
#include "mesh_bulk.h"
#include "reference_cert.h"
#include "stream_pattern.h"
#include "temp_dir.h"

#include "mesh/endpoint.h"
#include "program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using bench::kGiB;
constexpr std::uint64_t kBulkBytes = kGiB;
constexpr std::size_t kSmallStreams = 1000;
constexpr std::size_t kSmallStreamBytes = 64 * 1024;
// Targets: mesh throughput against the reference programs and iperf3, CPU against the
// reference programs.
constexpr double kTargetVsReference = 2.0;
constexpr double kTargetVsIperf = 0.4;
constexpr double kTargetCpuVsReference = 0.5;

using bench::Connected;
using bench::MeshBulk;
using bench::Placement;
using bench::Side;
using bench::close;
using bench::connect;
using bench::expected;
using bench::mb_per_s;
using bench::measure_mesh_bulk;
using bench::per_gib;
using bench::read_checked;
using bench::seconds;
using bench::write_pattern;

// Many small streams: each is checked and counted by the server.
struct SmallTally {
  std::atomic<std::size_t> ok{0}, failed{0};
  std::promise<void> all_done;
  void count(bool good) {
    (good ? ok : failed).fetch_add(1);
    if (ok.load() + failed.load() == kSmallStreams) all_done.set_value();
  }
};

asio::awaitable<void> check_small(mesh::RecvStream r, SmallTally* tally) {
  const auto base = static_cast<std::uint64_t>(r.id()) * 7919;
  auto got = co_await read_checked(std::move(r), base);
  tally->count(got == kSmallStreamBytes);
}

asio::awaitable<void> accept_small(mesh::Connection conn, SmallTally* tally) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < kSmallStreams; ++i) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, check_small(std::move(bi->recv), tally), asio::detached);  // counts itself
  }
}

asio::awaitable<void> send_small(mesh::Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return;
  const auto base = static_cast<std::uint64_t>(bi->send.id()) * 7919;
  co_await write_pattern(std::move(bi->send), base, kSmallStreamBytes);
}

struct SmallFigures {
  double seconds = 0;
  std::size_t ok = 0;
  double peak_rss_mib = 0;
};

SmallFigures measure_small_streams() {
  Side server_side("mesh-server"), client_side("mesh-client");
  Connected c = connect(server_side, client_side);
  SmallTally tally;
  auto done = tally.all_done.get_future();
  const auto t0 = Clock::now();
  asio::co_spawn(c.server_conn.executor(), accept_small(c.server_conn, &tally), asio::detached);
  for (std::size_t i = 0; i < kSmallStreams; ++i) {
    // Checked above.
    asio::co_spawn(c.client_conn.executor(), send_small(c.client_conn), asio::detached);
  }
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    throw std::runtime_error("small streams did not all arrive");
  }
  const double s = seconds(Clock::now() - t0);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  close(c, server_side, client_side);
  return {s, tally.ok.load(), static_cast<double>(ru.ru_maxrss) / 1024.0};
}

// --- Reference programs -------------------------------------------------------------------

using bench::Exit;
using bench::spawn;
using bench::wait_exit;
using bench::wait_exit_within;
using nlohmann::literals::operator""_json_pointer;

using bench::process_cpu;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

struct Reference {
  double mb_s = 0;
  double client_cpu_per_gib = 0;
  double server_cpu_per_gib = 0;
};

// Runs `client` until it succeeds (the server is still starting) and returns the first
// successful run's exit, with its wall time. A run succeeds when it exits with status 0 and
// `reported` (when given) accepts what it wrote to `log`.
std::optional<std::pair<Exit, double>> run_until_ready(
    const std::vector<std::string>& client, const std::string& log,
    const std::function<bool()>& reported = {}) {
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn(client, log);
    if (pid < 0) return std::nullopt;
    Exit e = wait_exit(pid);
    if (e.code == 0 && (!reported || reported())) return std::pair{e, seconds(Clock::now() - t0)};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<Reference> measure_iperf3() {
  const std::string bin = "/usr/bin/iperf3";
  if (access(bin.c_str(), X_OK) != 0) return std::nullopt;
  const std::string port = std::to_string(free_port());
  const pid_t server = spawn({bin, "-s", "-1", "-B", "127.0.0.1", "-p", port}, std::string());
  if (server < 0) return std::nullopt;
  const host::TempDir temp("bench_mesh_throughput");
  const std::filesystem::path log = temp.file("iperf3.json");
  // With -J the client exits with status 0 even when it could not connect (the server not yet
  // listening); its report then holds only an "error".
  const auto connected = [&log] {
    std::ifstream in(log);
    const auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() && !j.contains("error");
  };
  auto run = run_until_ready({bin, "-c", "127.0.0.1", "-p", port, "-n", "1G", "-J"},
                             log.string(), connected);
  if (!run) {
    std::fprintf(stderr, "iperf3: the client never succeeded\n");
    kill(server, SIGTERM);
  }
  // A client that reached some other listener on the port leaves the server waiting.
  const Exit server_exit = wait_exit_within(server, std::chrono::seconds(30));
  std::optional<Reference> out;
  // The figures come from the client's report. The one-off server may die of SIGPIPE writing
  // its last results to a client that has already gone, or linger after the client is done
  // until it is killed; either way the client's complete report stands.
  if (run && server_exit.code != 0 && server_exit.signal != SIGPIPE) {
    std::fprintf(stderr, "iperf3: the server ended with status %d, signal %d\n", server_exit.code,
                 server_exit.signal);
  }
  if (run) {
    std::ifstream in(log);
    const auto j = nlohmann::json::parse(in, nullptr, false);
    const auto sum = j.is_object() ? j.value("/end/sum_received"_json_pointer, nlohmann::json())
                                   : nlohmann::json();
    const double bytes = sum.is_object() ? sum.value("bytes", 0.0) : 0.0;
    const double secs = sum.is_object() ? sum.value("seconds", 0.0) : 0.0;
    if (bytes > 0 && secs > 0) {
      const double scale = static_cast<double>(kGiB) / bytes;
      out = Reference{bytes / 1e6 / secs, run->first.cpu_s * scale, server_exit.cpu_s * scale};
    } else {
      std::fprintf(stderr, "iperf3: the client's report has no received bytes\n");
    }
  }
  return out;
}

using bench::write_reference_cert;

std::optional<Reference> measure_ngtcp2_reference() {
  const std::string server_bin = "/usr/sbin/gtlsserver", client_bin = "/usr/bin/gtlsclient";
  if (access(server_bin.c_str(), X_OK) != 0 || access(client_bin.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  const host::TempDir temp("bench_mesh_throughput");
  const std::filesystem::path& dir = temp.path();
  std::filesystem::create_directories(dir / "htdocs");
  write_reference_cert(dir);
  std::ofstream(dir / "htdocs" / "hello") << "hello\n";
  {
    // The 1 GiB body, sparse: the server reads it from the page cache.
    const int fd = ::open((dir / "htdocs" / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBulkBytes)) != 0) return std::nullopt;
    ::close(fd);
  }
  const std::string port = std::to_string(free_port());
  const std::string base = "https://127.0.0.1:" + port + "/";
  const pid_t server =
      spawn({server_bin, "-q", "-d", (dir / "htdocs").string(), "127.0.0.1", port,
             (dir / "key.pem").string(), (dir / "cert.pem").string()},
            std::string());
  if (server < 0) return std::nullopt;
  auto client = [&](const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> args{client_bin, "-q", "--exit-on-all-streams-close",
                                  "--timeout=30s"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"127.0.0.1", port, base + path});
    return args;
  };
  // The client exits with 0 even when its handshake fails: the small file it saves proves
  // that requests get through.
  std::filesystem::create_directories(dir / "saved");
  const bool ready =
      run_until_ready(client("hello", {"--download=" + (dir / "saved").string()}),
                      std::string()) &&
      std::filesystem::exists(dir / "saved" / "hello");
  std::optional<Reference> out;
  if (ready) {
    const double server_cpu0 = process_cpu(server);
    const auto t0 = Clock::now();
    const pid_t pid = spawn(client("big", {}), std::string());
    const Exit e = pid < 0 ? Exit{} : wait_exit(pid);
    const double s = seconds(Clock::now() - t0);
    const double server_cpu = process_cpu(server) - server_cpu0;
    if (e.code == 0) {
      out = Reference{mb_per_s(kBulkBytes, s), per_gib(e.cpu_s, kBulkBytes),
                      per_gib(server_cpu, kBulkBytes)};
    }
  }
  kill(server, SIGTERM);
  wait_exit(server);
  return out;
}

// Throughput on this machine varies by a quarter from run to run with where the threads land,
// so each transfer is measured kRuns times and the run of median throughput is reported, with
// the range.
constexpr int kRuns = 3;

template <typename Figures>
struct Median {
  Figures median;
  double low = 0, high = 0;  // MB/s of the slowest and fastest runs
};

// Runs `measure` kRuns times; none when any run fails.
template <typename Measure>
auto median_of(Measure measure) -> std::optional<Median<std::decay_t<decltype(*measure())>>> {
  using Figures = std::decay_t<decltype(*measure())>;
  std::vector<Figures> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto r = measure();
    if (!r) return std::nullopt;
    runs.push_back(*r);
  }
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.mb_s < b.mb_s; });
  return Median<Figures>{runs[runs.size() / 2], runs.front().mb_s, runs.back().mb_s};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // --mesh-only: leave out the small streams and the reference programs.
  const bool mesh_only = argc > 1 && std::string(argv[1]) == "--mesh-only";
  // The endpoints run as they do in the sidecar: two threads per side, and its allocator policy.
  p2p::tune_allocator();
  try {
    std::printf("bench_mesh_throughput, %s, load average at start: ", utc_now().c_str());
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("%.1f %.1f %.1f", load[0], load[1], load[2]);
    std::printf(" (%ld CPUs)\n", sysconf(_SC_NPROCESSORS_ONLN));

    auto bulk = [](Placement where) {
      return *median_of([where] { return std::optional(measure_mesh_bulk(where, kBulkBytes)); });
    };
    auto print_bulk = [](const char* label, const Median<MeshBulk>& m) {
      std::printf("mesh, one stream, 1 GiB, every byte checked, %s: %.1f MB/s (runs %.0f-%.0f); "
                  "CPU s/GiB: sender %.2f, receiver %.2f\n",
                  label, m.median.mb_s, m.low, m.high, m.median.sender_cpu_per_gib,
                  m.median.receiver_cpu_per_gib);
    };
    std::printf("each transfer: the median of %d runs by throughput\n", kRuns);
    constexpr const char* kOnStrand = "stream tasks on the connection's executor";
    constexpr const char* kOnIo = "stream tasks on the io_context";
    if (mesh_only) {
      print_bulk(kOnStrand, bulk(Placement::kConnectionStrand));
      print_bulk(kOnIo, bulk(Placement::kIoContext));
      return 0;
    }
    const SmallFigures small = measure_small_streams();
    std::printf("mesh, %zu streams of %zu KiB on one connection: %.3f s, %zu intact; "
                "peak RSS of the process %.1f MiB\n",
                kSmallStreams, kSmallStreamBytes / 1024, small.seconds, small.ok,
                small.peak_rss_mib);

    const auto on_strand = bulk(Placement::kConnectionStrand);
    const MeshBulk& m = on_strand.median;
    print_bulk(kOnStrand, on_strand);
    print_bulk(kOnIo, bulk(Placement::kIoContext));

    const auto ip_runs = median_of(measure_iperf3);
    const auto ip = ip_runs ? std::optional(ip_runs->median) : std::nullopt;
    if (ip) {
      std::printf("iperf3, TCP, 1 GiB: %.1f MB/s (runs %.0f-%.0f); CPU s/GiB: client %.2f, "
                  "server %.2f\n",
                  ip->mb_s, ip_runs->low, ip_runs->high, ip->client_cpu_per_gib,
                  ip->server_cpu_per_gib);
    } else {
      std::printf("iperf3: not measured (missing or failing)\n");
    }
    const auto ref_runs = median_of(measure_ngtcp2_reference);
    const auto ref = ref_runs ? std::optional(ref_runs->median) : std::nullopt;
    if (ref) {
      std::printf("ngtcp2 reference gtlsserver -> gtlsclient, 1 GiB body: %.1f MB/s (runs "
                  "%.0f-%.0f); CPU s/GiB: server (sender) %.2f, client (receiver) %.2f\n",
                  ref->mb_s, ref_runs->low, ref_runs->high, ref->server_cpu_per_gib,
                  ref->client_cpu_per_gib);
    } else {
      std::printf("ngtcp2 reference: not measured (gtlsclient or gtlsserver missing or failing)\n");
    }

    if (ref) {
      const double vs_ref = m.mb_s / ref->mb_s;
      std::printf("throughput vs reference programs: %.2fx (target >= %.1fx) %s\n", vs_ref,
                  kTargetVsReference, verdict(vs_ref >= kTargetVsReference));
      const double cpu_s = m.sender_cpu_per_gib / ref->server_cpu_per_gib;
      const double cpu_r = m.receiver_cpu_per_gib / ref->client_cpu_per_gib;
      std::printf("CPU per GiB vs reference programs: sender %.2f, receiver %.2f "
                  "(target <= %.2f) %s\n",
                  cpu_s, cpu_r, kTargetCpuVsReference,
                  verdict(cpu_s <= kTargetCpuVsReference && cpu_r <= kTargetCpuVsReference));
    }
    if (ip) {
      const double vs_iperf = m.mb_s / ip->mb_s;
      std::printf("throughput vs iperf3: %.2f (target >= %.2f) %s\n", vs_iperf, kTargetVsIperf,
                  verdict(vs_iperf >= kTargetVsIperf));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mesh_throughput: %s\n", e.what());
    return 1;
  }
}
