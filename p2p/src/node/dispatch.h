// The control dispatcher: the table of control message types and their handlers. Runs on the
// main thread, one frame at a time.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "ipc/json.h"

namespace p2p {

struct Node;

// Handles one control object from the host: runs the handler its "type" names, or answers
// "unknown_type". Returns when the handler's own part is done (including waits for room in the
// FrameQueue). Requires: on the main thread, one call at a time.
asio::awaitable<void> handle_control(std::shared_ptr<Node> node, Json frame);

}  // namespace p2p
