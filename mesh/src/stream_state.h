// One bidirectional stream of a connection. Fields marked strand belong to the connection's
// strand; the others are guarded by the connection's cond().mutex(), which the stream's
// waiters wait on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace mesh {

// Bytes a send half buffers (written, not yet acknowledged) before write() waits.
inline constexpr std::uint64_t kSendBufferBytes = 1 << 20;

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

  const std::int64_t id;

  // Send side, strand: data handed to ngtcp2 stays here until acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t queued_end = 0;   // offset after the last queued byte
  std::uint64_t sent_offset = 0;  // next offset to hand to ngtcp2
  bool fin_queued = false;        // finish() reached the strand
  bool fin_sent = false;
  bool write_shut = false;        // reset here, stopped by the peer or closed: send nothing more

  // Send side, guarded.
  std::uint64_t buffered = 0;                // accepted by write(), not yet acknowledged
  bool send_closed = false;                  // finish() or reset() was called
  std::optional<std::uint64_t> stop_code;    // the peer's STOP_SENDING
  bool send_released = false;

  // Receive side, guarded.
  std::deque<std::uint8_t> rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool rx_stopped = false;                  // stop() was called
  bool recv_released = false;

  bool closed = false;  // guarded: ngtcp2 has closed the stream
};

}  // namespace mesh
