// Stream helpers the library's tests share: write everything, read to the end, echo streams
// back and round trips. Coroutines that run wherever they are spawned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "mesh/connection.h"
#include "mesh/result.h"
#include "mesh/stream.h"

namespace mesh::testing {

// Writes all of `data`, then finishes.
inline asio::awaitable<std::error_code> write_all(SendStream s, std::vector<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write(std::span(data).subspan(done));
    if (!n) co_return n.error();
    done += *n;
  }
  s.finish();
  co_return std::error_code();
}

// Reads to the end; the bytes, or the error that ended the reading.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_all(RecvStream r) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto chunk = co_await r.read(16 * 1024);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return out;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

// Echoes one stream back to its opener as the bytes arrive.
inline asio::awaitable<void> echo(BiStream bi) {
  for (;;) {
    auto chunk = co_await bi.recv.read(32 * 1024);
    if (!chunk || chunk->empty()) break;
    std::size_t done = 0;
    while (done < chunk->size()) {
      auto n = co_await bi.send.write(std::span(*chunk).subspan(done));
      if (!n) co_return;
      done += *n;
    }
  }
  bi.send.finish();
}

// Echoes the first `streams` streams the peer opens.
inline asio::awaitable<void> echo_all(Connection c, std::size_t streams) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < streams; ++i) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, echo(std::move(*bi)), asio::detached);  // ends with its stream
  }
}

// Sends `data` on a new stream while reading the echo; the echoed bytes.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> round_trip(
    Connection c, std::vector<std::uint8_t> data) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return bi.error();
  auto ex = co_await asio::this_coro::executor;
  // A write failure shows as a short or missing echo.
  asio::co_spawn(ex, write_all(std::move(bi->send), std::move(data)), asio::detached);
  co_return co_await read_all(std::move(bi->recv));
}

}  // namespace mesh::testing
