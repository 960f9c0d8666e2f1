// Header-only: sequential connects between two in-process mesh endpoints, the anchor that the
// handshake and connection benchmarks measure against, and the timing helpers they share.
#pragma once

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "loopback_endpoint.h"
#include "mesh/endpoint.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction `p` (0 to 1) of the sorted values.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs `aw` on `io` (run by other threads) and waits for its result.
template <typename T>
T await(asio::io_context& io, asio::awaitable<T> aw) {
  return asio::co_spawn(io, std::move(aw), asio::use_future).get();
}

inline asio::awaitable<void> serve_one(mesh::Incoming in) {
  auto hs = std::move(in).accept();
  if (!hs) co_return;
  auto conn = co_await hs->wait();
  if (conn) co_await conn->closed();
}

// Accepts every attempt; each connection lives until the client closes it. Ends when the server
// closes.
inline asio::awaitable<void> serve(mesh::Endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await server.accept()) {
    asio::co_spawn(ex, serve_one(std::move(*in)), asio::detached);
  }
}

// Connects `count` times in a row with kMeshAlpn, closing each connection before the next; the
// connect-to-authenticated time of each in ms. Throws std::runtime_error on a failure.
inline asio::awaitable<std::vector<double>> dial_many(mesh::Endpoint client, mesh::PeerAddr peer,
                                                      int count) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    std::vector<std::string> further;
    auto hs = co_await client.connect(peer, kMeshAlpn, std::move(further));
    if (!hs) throw std::runtime_error("connect: " + hs.error().message());
    auto conn = co_await hs->wait();
    if (!conn) throw std::runtime_error("handshake: " + conn.error().message());
    out.push_back(ms(Clock::now() - t0));
    conn->close(0, "normal");
  }
  co_return out;
}

}  // namespace bench
