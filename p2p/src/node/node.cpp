// The helpers every handler shares.
#include "node/node.h"

#include <utility>

namespace p2p {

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

Json endpoint_fields(const std::string& name) {
  Json fields = Json::object();
  fields["endpoint"] = name;
  return fields;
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
