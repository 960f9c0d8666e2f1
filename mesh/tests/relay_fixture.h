// Relay tests' fixture: a relay server run in process on 127.0.0.1 with certificates of an
// in-process test CA (which SSL_CERT_FILE names, so endpoints trust it), endpoints bound with
// relay URLs, and waits on address watches and server counters. Every wait is on an event,
// with the fixture's generous deadline only as a guard against a hang.
#pragma once

#include <stdlib.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "loopback_fixture.h"
#include "path_waits.h"
#include "program.h"
#include "relay_server.h"
#include "test_pki.h"

namespace mesh::testing {

// One relay server on its own io_context and thread; its clients there too, or spread over
// `client_loops` more io_contexts, each run by a thread of its own.
class TestRelay {
 public:
  TestRelay(const TestPki& pki, ::relay_server::ServerSettings settings = {},
            std::uint16_t port = 0, int client_loops = 0) {
    settings.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
    settings.cert_file = pki.cert_file();
    settings.key_file = pki.key_file();
    std::vector<asio::any_io_executor> client_executors;
    for (int i = 0; i < client_loops; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      client_executors.push_back(loops_.back()->io.get_executor());
    }
    auto s = ::relay_server::Server::start(io_.get_executor(), settings,
                                           ::relay_server::stderr_log(),
                                           std::move(client_executors));
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s) std::abort();
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
    for (auto& l : loops_) l->thread = std::thread([io = &l->io] { io->run(); });
  }
  ~TestRelay() { stop(); }

  std::uint16_t port() const { return server_->local_endpoint().port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/"; }
  ::relay_server::Server& server() const { return *server_; }

  // Stops the server; waits until every client connection has ended.
  void stop() {
    if (!thread_.joinable()) return;
    auto done = asio::co_spawn(io_, server_->stop(), asio::use_future);
    if (done.wait_for(kDeadline) != std::future_status::ready) std::abort();
    work_.reset();
    thread_.join();
    for (auto& l : loops_) {
      l->work.reset();
      l->thread.join();
    }
  }

 private:
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<::relay_server::Server> server_;
  std::thread thread_;
};

class RelayTest : public LoopbackTest {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", pki_.ca_file().c_str(), 1);
    LoopbackTest::SetUp();
  }
  // Every endpoint closes completely (its relay links included) before the run time stops.
  void TearDown() override {
    for (auto& ep : bound_) run(ep.close());
    bound_.clear();
    LoopbackTest::TearDown();
  }

  // An endpoint with the given relays and no IP socket at all (or the given ones).
  Endpoint bind_relayed(std::vector<std::string> urls,
                        std::optional<SecretKey> key = std::nullopt,
                        std::vector<SocketSpec> sockets = {}) {
    EndpointSettings s{key ? std::move(*key) : SecretKey::generate(),
                       {"lorquin/test/1"},
                       nullptr,
                       std::move(sockets),
                       std::move(urls),
                       std::nullopt,
                       TransportSettings{}};
    auto ep = run(Endpoint::bind(io_.get_executor(), std::move(s)));
    EXPECT_TRUE(ep.ok()) << ep.error().message();
    bound_.push_back(ep.value());
    return std::move(ep).value();
  }

  // The relay URLs in an address set, in its order.
  static std::vector<std::string> relay_urls(const AddrSet& set) {
    std::vector<std::string> out;
    for (const auto& a : set) {
      if (const auto* r = std::get_if<RelayAddr>(&a)) out.push_back(r->url);
    }
    return out;
  }

  static asio::awaitable<std::vector<std::string>> next_relays(
      Endpoint ep, std::function<bool(const std::vector<std::string>&)> want) {
    auto watch = ep.watch_addr();
    auto urls = relay_urls(watch.get());
    while (!want(urls)) {
      auto next = co_await watch.next();
      if (!next) break;
      urls = relay_urls(*next);
    }
    co_return urls;
  }

  // Waits until the endpoint's relays (home first) satisfy `want`; returns them.
  std::vector<std::string> wait_relays(const Endpoint& ep,
                                       std::function<bool(const std::vector<std::string>&)> want) {
    return run(next_relays(ep, std::move(want)));
  }
  // Waits until the endpoint's home relay is `url`.
  void wait_home(const Endpoint& ep, std::string url) {
    auto got = wait_relays(ep, [url](const auto& v) { return !v.empty() && v.front() == url; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), url);
  }
  void wait_no_relay(const Endpoint& ep) {
    EXPECT_TRUE(wait_relays(ep, [](const auto& v) { return v.empty(); }).empty());
  }

  static PeerAddr via(const Endpoint& peer, std::string url) {
    return PeerAddr{peer.public_key(), std::move(url), {}};
  }

  TestPki pki_;
  std::vector<Endpoint> bound_;
};

}  // namespace mesh::testing
