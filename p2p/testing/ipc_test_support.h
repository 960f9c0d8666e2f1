// Test helper for the host link's tests: a pipe, frame builders and a way to run one coroutine
// to its end on a test io_context. Unit tests only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <lorquin/write_all.h>

#include "ipc/frame_codec.h"
#include "ipc/json.h"

namespace p2p::testing {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    close_write();
    close_read();
  }
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  int read_fd = -1;
  int write_fd = -1;
};

// Writes all of `text` to the blocking descriptor `fd`; false when a write fails.
inline bool write_text(int fd, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return !lorquin::write_all(fd, std::span(bytes, text.size()));
}

// Reads exactly n bytes (or fewer at the end of input) from a blocking descriptor.
inline std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Frame bytes as the host writes them.
inline std::string header(std::uint32_t length, std::uint8_t type) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(type)};
}
inline std::string control(const std::string& body) {
  return header(static_cast<std::uint32_t>(body.size()), 0) + body;
}
inline std::string data(std::uint32_t stream, const std::string& payload) {
  return header(static_cast<std::uint32_t>(payload.size() + 4), 1) +
         header(stream, 0).substr(0, 4) + payload;
}

// One line per decoded frame, for comparing sequences: "control <json>", "data <stream>
// <payload bytes>", "end", or "error <kind number> <description>".
inline std::string describe(const HostFrame& frame) {
  if (auto* c = std::get_if<ControlFrame>(&frame)) return "control " + write_json(c->object);
  if (auto* d = std::get_if<DataFrame>(&frame)) {
    return "data " + std::to_string(d->stream) + " " + std::to_string(d->payload.size());
  }
  if (std::holds_alternative<EndOfInput>(frame)) return "end";
  const auto& e = std::get<FrameError>(frame);
  return "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.description;
}

// The io_contexts of the tests live until the process ends: a blocking thread may still be
// inside its post to an io_context when the coroutine it woke has already finished.
inline asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}
inline asio::io_context& worker_io() {
  static asio::io_context io;
  return io;
}

// Runs `task` on `io` until it has finished; other work (waiting senders) may remain. The
// completion handler runs on `io` itself, so the io_context counts the task as work until then.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result.emplace(std::move(value));
  });
  io.restart();
  while (!result) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.restart();
  while (!finished) io.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace p2p::testing
