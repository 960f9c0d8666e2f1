// End-to-end helper for tests that move bytes on streams between two sidecars (Peer, on
// connection 1 at both ends): opening a host stream, frames of a seeded pattern, and sending and
// receiving them through the host links. One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include <gtest/gtest.h>

#include "conn_session.h"

namespace p2p::e2e {

using host::Bytes;

inline json stream_open(std::uint64_t stream, std::uint64_t conn = 1) {
  return {{"type", "stream.open"}, {"conn", conn}, {"stream", stream}};
}

inline json ended(std::uint64_t stream, const char* reason) {
  return {{"type", "stream.ended"}, {"stream", stream}, {"reason", reason}};
}

// Exactly `n` payload bytes of host stream `stream` at `at`.
inline Bytes receive_bytes(Peer& at, std::uint64_t stream, std::size_t n) {
  std::optional<Bytes> got = at.process().wait_for_data(static_cast<std::uint32_t>(stream), n);
  EXPECT_TRUE(got.has_value()) << "no " << n << " bytes on stream " << stream;
  return got.value_or(Bytes{});
}

// Opens host stream `id` from `from`; the id the other side's host sees it under. The peer learns
// of a stream with its first bytes, so `from` sends an empty plain frame, which `to` takes.
inline std::uint64_t open_stream(Peer& from, Peer& to, std::uint64_t id) {
  from.send(stream_open(id));
  EXPECT_EQ(from.wait(is_event("stream.opened", {{"stream", id}})),
            (json{{"type", "stream.opened"}, {"conn", 1u}, {"stream", id}, {"initiator", "local"}}));
  const Bytes empty_frame{0, 0, 0, 0};
  EXPECT_FALSE(from.process().send_data(static_cast<std::uint32_t>(id), empty_frame));
  const json remote = to.wait(is_event("stream.opened", {{"initiator", "remote"}}));
  EXPECT_EQ(remote["conn"], 1u);
  const std::uint64_t remote_id = remote.value("stream", std::uint64_t{0});
  EXPECT_EQ(receive_bytes(to, remote_id, 4), empty_frame);
  return remote_id;
}

inline void append_be32(Bytes& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                         std::uint8_t(v)});
}

// `frames` plain frames of `body` bytes each, of a pattern seeded by `seed`.
inline Bytes plain_frames(std::size_t frames, std::uint32_t body, std::uint32_t seed) {
  Bytes out;
  out.reserve(frames * (body + 4));
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t f = 0; f < frames; ++f) {
    append_be32(out, body);
    for (std::uint32_t i = 0; i < body; ++i) {
      x = x * 1664525u + 1013904223u;
      out.push_back(static_cast<std::uint8_t>(x >> 24));
    }
  }
  return out;
}

// Sends `bytes` on host stream `stream` in data frames of at most 65532 bytes.
inline void send_bytes(Peer& to, std::uint64_t stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 65532);
    ASSERT_FALSE(to.process().send_data(static_cast<std::uint32_t>(stream), bytes.first(n)));
    bytes = bytes.subspan(n);
  }
}

}  // namespace p2p::e2e
