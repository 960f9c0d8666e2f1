// The stream reader: carries the peer-to-host direction of one stream through its StreamGate to
// the host, as data frames and "stream.segments" events, until the peer ends the stream, the host
// stops it (StopSignal) or the peer breaks the format; a violation stops and resets the stream
// and adds a strike to the connection, the third of which closes it with 6 "bad_frame". Runs on
// the connection's executor, beside the stream's writer. A peer's bytes reach the host without
// a copy after the library's read: the gate lends runs of each read, and the frames cut from
// them keep the read alive until the stdout writer has written them.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "conn/conn.h"
#include "mesh/stream.h"
#include "streams/stream_limits.h"

namespace p2p {

struct Node;

// Starts the reader of `stream` on `executor` (the connection's, a strand); it ends by itself.
void start_stream_reader(asio::any_io_executor executor, std::shared_ptr<Node> node,
                         std::uint64_t conn, std::uint32_t stream, StopSignalReceiver stop,
                         StreamLimits limits, mesh::RecvStream recv);

}  // namespace p2p
