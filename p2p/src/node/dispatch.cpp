// The control dispatcher.
#include "node/dispatch.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn/dial.h"
#include "conn/watchers.h"
#include "gate/allow_set.h"
#include "node/endpoint.h"
#include "node/node.h"
#include "node/status.h"
#include "streams/stream_registry.h"

namespace p2p {
namespace {

using ControlHandler = asio::awaitable<void> (*)(std::shared_ptr<Node>, Json);

struct ControlRoute {
  std::string_view type;  // compared byte for byte
  ControlHandler handler;
};

// One entry per message type; a type without an entry is answered "unknown_type".
const std::vector<ControlRoute>& control_routes() {
  // Built once, on first use. The scan is linear over ten entries and compares types exactly, so
  // "Status" or "status " falls through to unknown_type.
  static const std::vector<ControlRoute> routes = {
      {"endpoint.open", handle_endpoint_open},
      {"endpoint.close", handle_endpoint_close},
      {"allow.set", handle_allow_set},
      {"status", handle_status},
      {"dial", handle_dial},
      {"conn.close", handle_conn_close},
      {"stream.open", handle_stream_open},
      {"stream.segments", handle_stream_segments},
      {"stream.reset", handle_stream_reset},
      {"stream.finish", handle_stream_finish},
  };
  return routes;
}

}  // namespace

asio::awaitable<void> handle_control(std::shared_ptr<Node> node, Json frame) {
  std::string type = read_text(frame, "type");
  for (const ControlRoute& route : control_routes()) {
    if (route.type == type) {
      // node and frame are moved into the matched handler only. Nothing after this uses them, and
      // co_return skips the unknown_type reply.
      co_await route.handler(std::move(node), std::move(frame));
      co_return;
    }
  }
  // Reached only when no route matched, so node and frame are still intact. The error names the
  // received type text and carries an empty JSON object.
  co_await send_error(std::move(node), std::move(type), "unknown_type", Json::object());
}

}  // namespace p2p
