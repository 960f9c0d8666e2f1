// End-to-end helper for the connection tests: a lorquin-p2p child with one open endpoint, and the
// requests that connect it to other such children over loopback or through a relay. One thread
// at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "endpoint_session.h"

namespace p2p::e2e {

inline constexpr const char* kMessages = "lorquin/own-messages/1";

// True for a control message of `type` whose members include every member of `fields`.
inline std::function<bool(const json&)> is_event(std::string type, json fields = json::object()) {
  return [type = std::move(type), fields = std::move(fields)](const json& m) {
    if (m.value("type", "") != type) return false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!m.contains(it.key()) || m[it.key()] != it.value()) return false;
    }
    return true;
  };
}

// The "endpoint.open" a Peer sends, when not its default one.
struct OpenWith {
  json request;
};

// A sidecar with the open own endpoint "e" (paths "loopback" with --loopback-only, else
// "direct"), run in network namespace `netns` when one is named. Its `addrs` are its IPv4 socket
// with the wildcard address replaced by `ipv4` (the address others reach it at).
class Peer {
 public:
  explicit Peer(std::vector<std::string> args = {"--loopback-only"},
                json alpns = json{kMessages, "lorquin/own-pair/1"}, const std::string& netns = "",
                const std::string& ipv4 = "127.0.0.1")
      : Peer(args, OpenWith{default_open(args, std::move(alpns))}, netns, ipv4) {}

  // A sidecar that opens "e" with `open` (its "endpoint" and "secretKey" are filled in).
  Peer(std::vector<std::string> args, OpenWith open, const std::string& netns = "",
       const std::string& ipv4 = "127.0.0.1")
      : session_(args, netns) {
    open.request["endpoint"] = "e";
    open.request["secretKey"] = new_secret().text;
    session_.send(open.request);
    ready = wait(is_event("endpoint.ready"));
    id = ready.value("endpointId", "");
    for (const json& socket : ready.value("sockets", json::array())) {
      // A direct endpoint is bound to the wildcard addresses; loopback reaches it.
      std::string text = socket.get<std::string>();
      if (text.starts_with("0.0.0.0:")) text.replace(0, 7, ipv4);
      if (text.starts_with("[::]:")) continue;
      addrs.push_back(text);
    }
  }

  Session& session() { return session_; }
  host::Process& process() { return session_.process(); }
  void send(const json& message) { session_.send(message); }

  // The first message (skipped ones included) that `matches`; fails the test when none comes.
  json wait(const std::function<bool(const json&)>& matches) {
    std::optional<json> m = process().wait_for(matches);
    if (!m) {
      std::string seen;
      for (const host::Frame& frame : process().skipped()) seen += "\n  " + frame.control.dump();
      ADD_FAILURE() << "no matching message came; unmatched so far:" << seen;
      return json::object();
    }
    return *m;
  }

  // Replaces the allow list: `peers` each allowed `alpns`.
  void allow(const std::vector<const Peer*>& peers, json alpns = json{kMessages},
             bool pairing = false) {
    json list = json::array();
    for (const Peer* p : peers) list.push_back({{"endpointId", p->id}, {"alpns", alpns}});
    send({{"type", "allow.set"},
          {"endpoint", "e"},
          {"generation", ++generation_},
          {"peers", list},
          {"pairing", pairing}});
    wait(is_event("allow.applied", {{"generation", generation_}}));
  }

  // A dial of `to` by its loopback addresses.
  json dial_request(const Peer& to, json dial_id, json alpns = json{kMessages}) const {
    return {{"type", "dial"}, {"id", std::move(dial_id)}, {"endpoint", "e"},
            {"endpointId", to.id}, {"alpns", std::move(alpns)}, {"addrs", to.addrs}};
  }

  // The status entry of the endpoint.
  json status() {
    send({{"type", "status"}, {"id", ++status_id_}});
    json reply = wait(is_event("status", {{"id", status_id_}}));
    return reply["endpoints"].empty() ? json::object() : reply["endpoints"][0];
  }

  std::string id;
  json addrs = json::array();
  json ready;  // the "endpoint.ready" event

 private:
  static json default_open(const std::vector<std::string>& args, json alpns) {
    json open = open_request("e", "", std::move(alpns));
    const bool loopback_only =
        std::find(args.begin(), args.end(), "--loopback-only") != args.end();
    if (!loopback_only) open["paths"] = "direct";
    return open;
  }

  Session session_;
  std::uint64_t generation_ = 0;
  std::uint64_t status_id_ = 0;
};

// An "endpoint.open" with paths `paths`, the protocol `alpn` and the relays `urls`.
inline OpenWith open_with(const std::string& purpose, const std::string& paths,
                          const std::string& alpn, const std::vector<std::string>& urls) {
  return OpenWith{json{{"type", "endpoint.open"},
                       {"purpose", purpose},
                       {"paths", paths},
                       {"alpns", json{alpn}},
                       {"relays", urls}}};
}

// Follows the peer's home relay through its "endpoint.ready" and "endpoint.relay" events, in
// their order, until it is `want` (null: none). `home` starts empty and keeps the last one seen.
inline void wait_home(Peer& peer, std::optional<json>& home, const json& want) {
  if (!home) home = peer.ready["homeRelay"];
  while (*home != want) {
    const json event = peer.wait(is_event("endpoint.relay", {{"endpoint", "e"}}));
    ASSERT_TRUE(event.contains("homeRelay")) << "no further endpoint.relay; home " << *home;
    home = event["homeRelay"];
  }
}

// A dial of `to` through the relay `url` alone.
inline json relay_dial(const Peer& to, const std::string& url, json dial_id,
                       const std::string& alpn = kMessages) {
  return {{"type", "dial"},      {"id", std::move(dial_id)}, {"endpoint", "e"},
          {"endpointId", to.id}, {"alpns", json{alpn}},       {"relay", url}};
}

}  // namespace p2p::e2e
