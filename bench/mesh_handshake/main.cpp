// Measures, over 127.0.0.1: the time from connect to an established, authenticated mesh
// connection (median of 1,000 sequential connections) and the handshakes per second they make;
// then the packaged ngtcp2 reference client against the reference server (one request each,
// process start included) in the same run. Prints the figures and the ratio to the target last.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "child.h"
#include "loopback_endpoint.h"
#include "mesh_connect.h"
#include "mesh/endpoint.h"
#include "reference_cert.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::await;
using bench::dial_many;
using bench::ms;
using bench::percentile;
using bench::serve;
constexpr int kConnections = 1000;
constexpr int kWarmup = 20;
constexpr int kReferenceRuns = 30;
constexpr double kTargetMedianMs = 5.0;

using bench::loopback_settings;

struct MeshFigures {
  double median_ms = 0;
  double p90_ms = 0;
  double per_second = 0;
};

MeshFigures measure_mesh() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::array<std::thread, 2> threads;  // like the sidecar: one io_context, two workers
  for (auto& t : threads) t = std::thread([&io] { io.run(); });
  auto server = await(io, mesh::Endpoint::bind(io.get_executor(), loopback_settings()));
  auto client = await(io, mesh::Endpoint::bind(io.get_executor(), loopback_settings()));
  if (!server || !client) throw std::runtime_error("bind failed");
  asio::co_spawn(io, serve(*server), asio::detached);  // ends when the server closes
  const mesh::PeerAddr peer{server->public_key(), std::nullopt, server->local_addrs()};
  await(io, dial_many(*client, peer, kWarmup));
  const auto t0 = Clock::now();
  const auto times = await(io, dial_many(*client, peer, kConnections));
  const double total_s = ms(Clock::now() - t0) / 1000.0;
  await(io, client->close());
  await(io, server->close());
  work.reset();
  for (auto& t : threads) t.join();
  return {percentile(times, 0.5), percentile(times, 0.9), kConnections / total_s};
}

using bench::write_reference_cert;

using bench::spawn;

int wait_exit(pid_t pid) { return bench::wait_exit(pid).code; }

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// The packaged program's path (the server lands in /usr/sbin), or empty.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
    const std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The reference client's own log stamps each line "I" + milliseconds since its connection
// began; the stamp before "QUIC handshake has been confirmed" is its handshake time.
std::optional<double> confirmed_ms(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  std::optional<double> last;
  while (std::getline(in, line)) {
    if (line.size() > 9 && line[0] == 'I' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      last = std::stod(line.substr(1, 8));
    }
    if (line.find("QUIC handshake has been confirmed") != std::string::npos) return last;
  }
  return std::nullopt;
}

struct ReferenceFigures {
  double median_ms = 0;            // one whole client run, process start to exit
  double per_second = 0;           // client runs per second
  double confirmed_median_ms = 0;  // connect to confirmed handshake, from the client's log
  int runs = 0;
};

std::optional<ReferenceFigures> measure_reference() {
  const std::string server_bin = find_program("gtlsserver");
  const std::string client_bin = find_program("gtlsclient");
  if (server_bin.empty() || client_bin.empty()) return std::nullopt;
  const host::TempDir temp("bench_mesh_handshake");
  const std::filesystem::path& dir = temp.path();
  write_reference_cert(dir);
  const std::string port = std::to_string(free_udp_port());
  const std::string url = "https://127.0.0.1:" + port + "/";
  const pid_t server = spawn({server_bin, "-q", "-d", dir.string(), "127.0.0.1", port,
                              (dir / "key.pem").string(), (dir / "cert.pem").string()},
                             std::string());
  if (server < 0) return std::nullopt;
  const auto client_log = dir / "client.log";
  auto client_run = [&] {
    const auto t0 = Clock::now();
    const pid_t c = spawn({client_bin, "--exit-on-all-streams-close", "--timeout=5s",
                           "127.0.0.1", port, url},
                          client_log.string());
    const int rc = c < 0 ? -1 : wait_exit(c);
    return std::pair{rc, ms(Clock::now() - t0)};
  };
  // The server is ready once a first request gets through.
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) ready = client_run().first == 0;
  ReferenceFigures f;
  if (ready) {
    std::vector<double> times, confirmed;
    const auto t0 = Clock::now();
    for (int i = 0; i < kReferenceRuns; ++i) {
      auto [rc, t] = client_run();
      if (rc != 0) continue;
      times.push_back(t);
      if (auto c = confirmed_ms(client_log)) confirmed.push_back(*c);
    }
    const double total_s = ms(Clock::now() - t0) / 1000.0;
    if (!times.empty()) {
      f = {percentile(times, 0.5), static_cast<double>(times.size()) / total_s,
           confirmed.empty() ? 0.0 : percentile(confirmed, 0.5), static_cast<int>(times.size())};
    }
  }
  kill(server, SIGTERM);
  wait_exit(server);
  if (!ready || f.runs == 0) return std::nullopt;
  return f;
}

}  // namespace

int main() {
  try {
    const MeshFigures m = measure_mesh();
    std::printf("mesh handshake (127.0.0.1, %d sequential connections, 2 worker threads)\n",
                kConnections);
    std::printf("  connect to authenticated connection: median %.3f ms, p90 %.3f ms\n",
                m.median_ms, m.p90_ms);
    std::printf("  handshakes per second: %.0f\n", m.per_second);
    if (auto r = measure_reference()) {
      std::printf("ngtcp2 reference gtlsclient -> gtlsserver (127.0.0.1, %d runs, one request,"
                  " process start included)\n", r->runs);
      std::printf("  connect to confirmed handshake (client's own log, 1 ms steps): median %.0f ms\n",
                  r->confirmed_median_ms);
      std::printf("  whole run: median %.3f ms; runs per second: %.0f\n", r->median_ms,
                  r->per_second);
    } else {
      std::printf("ngtcp2 reference: not measured (gtlsclient or gtlsserver missing or failing)\n");
    }
    std::printf("median vs target %.1f ms: %.3f ms (ratio %.2f)\n", kTargetMedianMs, m.median_ms,
                m.median_ms / kTargetMedianMs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mesh_handshake: %s\n", e.what());
    return 1;
  }
}
