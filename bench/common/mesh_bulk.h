// One mesh stream carrying a bulk transfer over loopback with every byte checked: MB/s and the
// CPU seconds per GiB of each side, each side on its own io_context run by two threads (like the
// sidecar). The library's own one-stream figure, which other benchmarks compare against.
// Header-only: each benchmark is one program that includes it.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "loopback_endpoint.h"
#include "mesh/connection.h"
#include "mesh/endpoint.h"
#include "stream_pattern.h"

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
inline constexpr std::size_t kChunk = 256 * 1024;  // largest write and read

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mb_per_s(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }
inline double per_gib(double cpu_s, std::uint64_t bytes) {
  return cpu_s * static_cast<double>(kGiB) / static_cast<double>(bytes);
}

// One side of a mesh measurement: its own io_context run by two threads (like the sidecar),
// so each side's CPU time can be read from its threads.
class Side {
 public:
  // `name` names the threads (at most 15 characters), so profiles tell the sides apart.
  explicit Side(const char* name) {
    for (auto& t : threads_) {
      t = std::thread([this] { io_.run(); });
      pthread_setname_np(t.native_handle(), name);
    }
  }
  ~Side() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  double cpu_seconds() const {
    double sum = 0;
    for (auto& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &id) == 0 &&
          clock_gettime(id, &ts) == 0) {
        sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      }
    }
    return sum;
  }
  template <typename T>
  T await(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::array<std::thread, 2> threads_;
};

inline mesh::EndpointSettings bulk_settings() {
  mesh::TransportSettings t;
  t.peer_bidi_streams = 100;
  t.stream_receive_window = 8 << 20;
  t.connection_receive_window = 16 << 20;
  return loopback_settings(t);
}

inline mesh::Endpoint must(mesh::Result<mesh::Endpoint> r) {
  if (!r) throw std::runtime_error("bind: " + r.error().message());
  return std::move(r).value();
}

inline asio::awaitable<mesh::Result<mesh::Connection>> serve_one(mesh::Endpoint server) {
  auto in = co_await server.accept();
  if (!in) co_return mesh::Errc::kEndpointClosed;
  auto hs = std::move(*in).accept();
  if (!hs) co_return hs.error();
  co_return co_await hs->wait();
}

inline asio::awaitable<mesh::Result<mesh::Connection>> dial(mesh::Endpoint client, mesh::PeerAddr peer) {
  auto hs = co_await client.connect(std::move(peer), kMeshAlpn, {});
  if (!hs) co_return hs.error();
  co_return co_await hs->wait();
}

// Reads a stream to its end, checking every byte against the pattern from `base`; the count of
// bytes, or nothing when a byte differs or the stream fails.
inline asio::awaitable<std::optional<std::uint64_t>> read_checked(mesh::RecvStream r,
                                                           std::uint64_t base) {
  std::uint64_t got = 0;
  for (;;) {
    auto chunk = co_await r.read(kChunk);
    if (!chunk) co_return std::nullopt;
    if (chunk->empty()) co_return got;
    if (!std::equal(chunk->begin(), chunk->end(), expected(base + got, chunk->size()).begin())) {
      co_return std::nullopt;
    }
    got += chunk->size();
  }
}

// Writes `bytes` of the pattern from `base`, then finishes.
inline asio::awaitable<bool> write_pattern(mesh::SendStream s, std::uint64_t base, std::uint64_t bytes) {
  std::uint64_t done = 0;
  while (done < bytes) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - done));
    auto n = co_await s.write(expected(base + done, len));
    if (!n) co_return false;
    done += *n;
  }
  s.finish();
  co_return true;
}

inline asio::awaitable<std::optional<std::uint64_t>> receive_bulk(mesh::Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::nullopt;
  co_return co_await read_checked(std::move(bi->recv), 0);
}

inline asio::awaitable<bool> send_bulk(mesh::Connection conn, std::uint64_t bytes) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  co_return co_await write_pattern(std::move(bi->send), 0, bytes);
}

struct Connected {
  mesh::Endpoint server, client;
  mesh::Connection server_conn, client_conn;
};

inline Connected connect(Side& server_side, Side& client_side) {
  auto server = must(server_side.await(
      mesh::Endpoint::bind(server_side.io().get_executor(), bulk_settings())));
  auto client = must(client_side.await(
      mesh::Endpoint::bind(client_side.io().get_executor(), bulk_settings())));
  auto served = asio::co_spawn(server_side.io(), serve_one(server), asio::use_future);
  auto c = client_side.await(
      dial(client, mesh::PeerAddr{server.public_key(), std::nullopt, server.local_addrs()}));
  auto s = served.get();
  if (!c || !s) throw std::runtime_error("handshake failed");
  return {server, client, *s, *c};
}

inline void close(Connected& c, Side& server_side, Side& client_side) {
  c.client_conn.close(0, "done");
  client_side.await(c.client.close());
  server_side.await(c.server.close());
}

struct MeshBulk {
  double mb_s = 0;
  double sender_cpu_per_gib = 0;
  double receiver_cpu_per_gib = 0;
};

// Where the reading and writing coroutines run: on each connection's own executor (its
// strand, the recommended place), or anywhere on the side's io_context.
enum class Placement { kConnectionStrand, kIoContext };

inline MeshBulk measure_mesh_bulk(Placement where, std::uint64_t bulk_bytes) {
  Side server_side("mesh-server"), client_side("mesh-client");
  Connected c = connect(server_side, client_side);
  const bool on_strand = where == Placement::kConnectionStrand;
  const auto server_ex =
      on_strand ? c.server_conn.executor() : asio::any_io_executor(server_side.io().get_executor());
  const auto client_ex =
      on_strand ? c.client_conn.executor() : asio::any_io_executor(client_side.io().get_executor());
  const double s_cpu0 = server_side.cpu_seconds(), c_cpu0 = client_side.cpu_seconds();
  const auto t0 = Clock::now();
  auto received = asio::co_spawn(server_ex, receive_bulk(c.server_conn), asio::use_future);
  const bool sent =
      asio::co_spawn(client_ex, send_bulk(c.client_conn, bulk_bytes), asio::use_future).get();
  const auto got = received.get();
  const double s = seconds(Clock::now() - t0);
  const double s_cpu = server_side.cpu_seconds() - s_cpu0, c_cpu = client_side.cpu_seconds() - c_cpu0;
  close(c, server_side, client_side);
  if (!sent || got != bulk_bytes) throw std::runtime_error("bulk transfer lost or changed bytes");
  return {mb_per_s(bulk_bytes, s), per_gib(c_cpu, bulk_bytes), per_gib(s_cpu, bulk_bytes)};
}

}  // namespace bench
