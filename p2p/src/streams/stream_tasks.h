// The stream tasks: run_host_stream and run_peer_stream announce a registered stream to the host,
// start its reader (stream_reader.h) and run its writer, pump_host_to_stream, which carries out
// the stream's command queue in order. They run on the connection's executor, where the library
// moves stream data without a hand-off between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "conn/conn.h"
#include "mesh/connection.h"
#include "mesh/stream.h"
#include "streams/stream_limits.h"

namespace p2p {

struct Node;

// What a stream's spawner hands its stream task.
struct StreamStart {
  std::shared_ptr<Node> node;
  std::uint64_t conn = 0;
  std::uint32_t stream = 0;
  bool registered = false;  // the spawner stored the StreamRecord
  StreamLimits limits;
  StopSignalReceiver stop;
  StreamCommandReceiver commands;
  std::shared_ptr<std::atomic<std::uint64_t>> queued;
};

// A stream the peer opened: "stream.opened" with initiator "remote", reader and writer.
asio::awaitable<void> run_peer_stream(StreamStart start, mesh::BiStream halves);

// A stream the host opened: opens it on `connection` within kStreamOpenTimeout first.
asio::awaitable<void> run_host_stream(StreamStart start, mesh::Connection connection);

// The writer: takes the stream's commands in order until the queue closes, a Finish, a Reset or a
// write error; then marks the send direction done.
asio::awaitable<void> pump_host_to_stream(std::shared_ptr<Node> node, std::uint32_t stream,
                                          StreamCommandReceiver commands,
                                          std::shared_ptr<std::atomic<std::uint64_t>> queued,
                                          mesh::SendStream send);

// The segmented-frame header for `lengths` (at most 255): FF FF FF FF, the count, each length
// big-endian.
[[nodiscard]] std::vector<std::uint8_t> segmented_header(std::span<const std::uint32_t> lengths);

}  // namespace p2p
