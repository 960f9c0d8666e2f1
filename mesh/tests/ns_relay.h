// The relay server and its STUN responder (on the same port number, UDP) run on a namespace
// host's thread, listening on one of the host's addresses; for tests and benchmarks of relayed
// connections between namespace hosts. The certificate must hold that address (TestPki takes
// extra addresses).
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <string>

#include <asio/ip/address.hpp>

#include "bridged_hosts.h"
#include "mesh/endpoint.h"
#include "program.h"
#include "relay_server.h"
#include "stun_responder.h"
#include "test_pki.h"

namespace mesh::testing {

// Started and stopped on the host's thread, so its sockets belong to the host.
class NsRelay {
 public:
  NsRelay(lorquin::netns::HostThread& host, const TestPki& pki, const std::string& ip)
      : host_(host) {
    ::relay_server::ServerSettings settings;
    settings.listen = asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0);
    settings.cert_file = pki.cert_file();
    settings.key_file = pki.key_file();
    // Sockets are opened on the host's thread, hence in its namespace.
    auto started = host_.run([&]() -> asio::awaitable<bool> {
      auto s = ::relay_server::Server::start(host_.io().get_executor(), settings,
                                             ::relay_server::stderr_log());
      if (!s) co_return false;
      server_ = std::move(*s);
      auto stun = ::relay_server::StunResponder::start(
          host_.io().get_executor(),
          asio::ip::udp::endpoint(asio::ip::make_address(ip), server_->local_endpoint().port()));
      if (!stun) co_return false;
      stun_ = std::move(*stun);
      co_return true;
    }());
    ok_ = started;
    if (ok_) url_ = "https://" + ip + ":" + std::to_string(server_->local_endpoint().port()) + "/";
  }
  ~NsRelay() {
    host_.run([this]() -> asio::awaitable<bool> {
      if (stun_) stun_->stop();
      if (server_) co_await server_->stop();
      co_return true;
    }());
  }

  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }

 private:
  lorquin::netns::HostThread& host_;
  std::shared_ptr<::relay_server::Server> server_;
  std::shared_ptr<::relay_server::StunResponder> stun_;
  bool ok_ = false;
  std::string url_;
};

// Waits until `ep` is at home on the relay `url` and, when `public_ip` is given, knows a public
// address on it (what the relay's STUN responder saw); false when the watch ends first.
inline asio::awaitable<bool> at_home(Endpoint ep, std::string url,
                                     std::optional<std::string> public_ip) {
  auto ready = [&](const AddrSet& set) {
    bool home = false, pub = !public_ip;
    for (const auto& a : set) {
      if (const auto* r = std::get_if<RelayAddr>(&a)) home = home || r->url == url;
      if (const auto* i = std::get_if<IpAddr>(&a)) pub = pub || i->address().to_string() == *public_ip;
    }
    return home && pub;
  };
  auto watch = ep.watch_addr();
  auto set = watch.get();
  while (!ready(set)) {
    auto next = co_await watch.next();
    if (!next) co_return false;
    set = std::move(*next);
  }
  co_return true;
}

}  // namespace mesh::testing
