// The control dispatcher and the helpers every handler shares.
#include "node/node.h"

#include <string_view>
#include <vector>

#include "gate/gate.h"
#include "node/endpoint.h"
#include "node/status.h"

namespace p2p {
namespace {

using ControlHandler = asio::awaitable<void> (*)(std::shared_ptr<Node>, Json);

struct ControlRoute {
  std::string_view type;  // compared byte for byte
  ControlHandler handler;
};

// One entry per command type; a type without an entry is answered "unknown_type".
const std::vector<ControlRoute>& control_routes() {
  static const std::vector<ControlRoute> routes = {
      {"endpoint.open", handle_endpoint_open},
      {"endpoint.close", handle_endpoint_close},
      {"allow.set", handle_allow_set},
      {"status", handle_status},
  };
  return routes;
}

}  // namespace

asio::awaitable<void> handle_control(std::shared_ptr<Node> node, Json frame) {
  std::string type = read_text(frame, "type");
  for (const ControlRoute& route : control_routes()) {
    if (route.type == type) {
      co_await route.handler(std::move(node), std::move(frame));
      co_return;
    }
  }
  co_await send_error(std::move(node), std::move(type), "unknown_type", Json::object());
}

Json error_reply(std::string about, std::string code, Json extra) {
  Json reply = Json::object();
  reply["type"] = "error";
  reply["about"] = std::move(about);
  reply["code"] = std::move(code);
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = std::move(*it);
  }
  return reply;
}

asio::awaitable<void> send_error(std::shared_ptr<Node> node, std::string about, std::string code,
                                 Json extra) {
  co_await send_control(node->frames,
                        error_reply(std::move(about), std::move(code), std::move(extra)));
}

std::shared_ptr<EndpointState> find_endpoint(Node& node, const std::string& name) {
  auto tables = node.tables.lock();
  auto it = tables->endpoints.find(name);
  return it == tables->endpoints.end() ? nullptr : it->second;
}

}  // namespace p2p
