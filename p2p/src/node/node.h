// The Node, the one shared state of the sidecar (host sender, logger, the tables of endpoints,
// connections and streams, id counters), and the helpers every handler shares. Handlers run on
// the main thread (node/dispatch.h); the Node is shared with tasks on the worker threads.
//
// The sidecar's lock order. Every lock below is a Guarded value (guarded.h).
//   1. The Node mutex, the lock of `Node::tables` ("the tables lock").
//   2. Then one of: an endpoint's gate, read side only (`Gate`), or one refusal map
//      (`RefusalCounts`). Never the reverse, and never a gate and a refusal map at once: the
//      after-handshake check lets go of the gate before it counts a refusal.
//   The Logger's lock (`Logger::fd`) is a leaf: log_event runs with no other lock held and takes
//   none. So is an endpoint's per-address attempt table (`EndpointState::sources`), which only the
//   accept loop takes, for one sweep and count. The host link's own mutexes (frame queue, stdin reader, DoneSignal, blocking pool) are
//   leaves inside ipc/.
// No lock is held across a co_await, a log write or a send to the host. Under the Node mutex
// only calls that never wait are made: Connection::close (it posts to the connection's strand)
// and sends on a stream's command queue or stop signal (try_send).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "conn/conn.h"
#include "guarded.h"
#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/endpoint.h"

namespace p2p {

// The tables of the Node. A ConnRecord names its endpoint and a StreamRecord its connection by
// key, so a record may briefly outlive its owner's entry; look the owner up again when needed.
struct NodeTables {
  std::unordered_map<std::string, std::shared_ptr<EndpointState>> endpoints;
  std::unordered_map<std::uint64_t, ConnRecord> conns;
  std::unordered_map<std::uint32_t, StreamRecord> streams;
};

// Built by run_sidecar after a good hello; shared by the main loop and every task that touches
// the tables or talks to the host. Lives until its last holder lets go.
struct Node {
  Node(FrameSender frames, std::shared_ptr<Logger> logger, bool loopback_flag,
       asio::any_io_executor executor)
      : frames(std::move(frames)),
        logger(std::move(logger)),
        loopback_flag(loopback_flag),
        executor(std::move(executor)) {}

  FrameSender frames;
  std::shared_ptr<Logger> logger;
  Guarded<NodeTables> tables;
  std::atomic<std::uint64_t> next_conn_id{1};
  std::atomic<std::uint32_t> next_peer_stream_id{2};
  const bool loopback_flag;
  // The worker threads' executor: where handlers start their tasks.
  const asio::any_io_executor executor;
};

// The error reply {"type":"error","about":about,"code":code} with every entry of `extra` (an
// object; anything else adds nothing) added on top, the extra side winning.
[[nodiscard]] Json error_reply(std::string about, std::string code, Json extra);

// {"endpoint": name}: the start of every message and log entry about one endpoint.
[[nodiscard]] Json endpoint_fields(const std::string& name);

// Sends error_reply(about, code, extra) to the host, waiting for room like send_control.
asio::awaitable<void> send_error(std::shared_ptr<Node> node, std::string about, std::string code,
                                 Json extra);

// A new reference to the endpoint `name`, or nullptr. Takes and releases the tables lock.
[[nodiscard]] std::shared_ptr<EndpointState> find_endpoint(Node& node, const std::string& name);

}  // namespace p2p
