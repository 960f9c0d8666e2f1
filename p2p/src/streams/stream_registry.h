// The stream registry: the process-wide stream id space, the StreamRecords of the Node's `streams`
// table, and the host commands that act on streams ("stream.open", "stream.segments",
// "stream.reset", "stream.finish"). Handlers run on the main thread one command at a time;
// accept_peer_streams runs on its connection's executor; mark_stream_side_done on any thread.
// Every table change happens under the tables lock, which is never held across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "conn/conn.h"
#include "ipc/json.h"
#include "mesh/connection.h"
#include "node/endpoint.h"
#include "streams/stream_limits.h"

namespace p2p {

struct Node;

// {"type":"stream.ended","stream":stream,"reason":reason}, the start of every "stream.ended".
[[nodiscard]] Json stream_ended_event(std::uint32_t stream, const char* reason);

// The stream id of "stream.reset", "stream.finish" and "stream.segments": the low 32 bits of a
// non-negative JSON integer "stream"; 0 (no stream) for anything else.
[[nodiscard]] std::uint32_t command_stream_id(const Json& frame);

// The lengths of a "stream.segments" command: an array of at most 255 integers below 2^32, in
// order; none when "segments" is anything else.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_segment_lengths(const Json& frame);

// True when a non-empty list of lengths fits `budget`: no more than max_segments entries, none
// above max_segment_len, and a sum (in 64 bits) of at most max_total.
[[nodiscard]] bool segments_fit_budget(const SegmentBudget& budget,
                                       std::span<const std::uint32_t> lengths);

// Host-opened streams one connection of an endpoint of `purpose` may have at once.
[[nodiscard]] std::uint32_t host_stream_limit(Purpose purpose);

// Marks directions of stream `id` over; removes its record once both are, lowering its
// connection's open_streams (not below 0) when the stream was host-opened. Takes the tables lock.
void mark_stream_side_done(Node& node, std::uint32_t id, bool send_done, bool recv_done);

// "stream.open" {"conn", "stream"}: checks, counts and registers a host-opened stream and starts
// its stream task. Replies "bad_stream" or a refusing "stream.ended"; nothing when accepted.
asio::awaitable<void> handle_stream_open(std::shared_ptr<Node> node, Json frame);

// "stream.segments" {"stream", "segments"}: queues a segmented-frame header on the stream's
// writer, or ends the send direction with "over_budget".
asio::awaitable<void> handle_stream_segments(std::shared_ptr<Node> node, Json frame);

// "stream.reset" {"stream", "code"}: queues a reset (once) and fires the stop signal. No reply.
asio::awaitable<void> handle_stream_reset(std::shared_ptr<Node> node, Json frame);

// "stream.finish" {"stream"}: queues a finish unless the send direction is over. No reply.
asio::awaitable<void> handle_stream_finish(std::shared_ptr<Node> node, Json frame);

// Takes every bidirectional stream the peer opens on connection `conn`, gives it the next even
// id, registers it and starts its stream task; ends when the connection closes. Runs on the
// connection's executor.
asio::awaitable<void> accept_peer_streams(mesh::Connection connection, std::shared_ptr<Node> node,
                                          std::uint64_t conn, StreamLimits limits);

}  // namespace p2p
