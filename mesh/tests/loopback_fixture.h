// A test fixture running endpoints on an io_context with two worker threads, like the sidecar,
// with helpers to bind loopback endpoints and connect them. Waits use generous deadlines.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh/endpoint.h"

namespace mesh::testing {

using namespace std::chrono_literals;
using asio::ip::udp;

// Default limit for each wait in run and connect_pair, so a hung coroutine fails the test instead
// of stalling it.
inline constexpr auto kDeadline = 30s;

// Probes by opening a UDP socket and binding it to ::1 on port 0, so the system picks a free port
// and the probe cannot collide. An error from either open or bind gives false. The socket closes
// when the function returns.
inline bool has_ipv6_loopback() {
  asio::io_context io;
  udp::socket s(io);
  std::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// Inputs to bind. An empty sockets list means loopback_sockets() is used; hooks may stay null.
struct Options {
  std::vector<std::string> alpns{"lorquin/test/1"};
  std::shared_ptr<Hooks> hooks;
  std::vector<SocketSpec> sockets;
  TransportSettings transport;
};

class LoopbackTest : public ::testing::Test {
 protected:
  // Both threads run the same io_; the work guard keeps run() from returning while nothing is
  // queued yet.
  void SetUp() override {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  // Releasing the guard and stopping io_ lets both run() calls return. Joining afterwards makes
  // sure no handler still runs when the fixture's members are destroyed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `aw` on the worker threads and returns its value; fails the test on the deadline.
  template <typename T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = kDeadline,
        std::source_location where = std::source_location::current()) {
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "deadline passed";
      std::abort();  // the coroutine still refers to the test's objects
    }
    // get() rethrows any exception the coroutine ended with.
    return fut.get();
  }

  static std::vector<SocketSpec> loopback_sockets() {
    return {{udp::endpoint(asio::ip::address_v4::loopback(), 0), true},
            {udp::endpoint(asio::ip::address_v6::loopback(), 0), false}};
  }

  // Uses the given key or a fresh one, and leaves the fields the options do not cover at their
  // empty defaults. The bind coroutine is awaited on the worker threads through run.
  Result<Endpoint> bind(Options o, std::optional<SecretKey> key = std::nullopt) {
    EndpointSettings s{key ? std::move(*key) : SecretKey::generate(), std::move(o.alpns),
                       std::move(o.hooks),
                       o.sockets.empty() ? loopback_sockets() : std::move(o.sockets),
                       {},
                       std::nullopt,
                       o.transport};
    return run(Endpoint::bind(io_.get_executor(), std::move(s)));
  }

  // Reports a bind error through a non-fatal expectation carrying its message.
  Endpoint must_bind(Options o = Options()) {
    auto ep = bind(std::move(o));
    EXPECT_TRUE(ep.ok()) << ep.error().message();
    return std::move(ep).value();
  }

  static PeerAddr addr_of(const Endpoint& ep, bool v6 = false) {
    PeerAddr p{ep.public_key(), std::nullopt, {}};
    for (const auto& a : ep.local_addrs()) {
      if (a.address().is_v6() == v6) p.direct.push_back(a);
    }
    return p;
  }

  // The server side of one attempt: accept it and wait for the handshake.
  static asio::awaitable<Result<Connection>> serve_one(Endpoint server) {
    auto in = co_await server.accept();
    // An empty accept result is read as the endpoint having closed.
    if (!in) co_return Errc::kEndpointClosed;
    auto hs = std::move(*in).accept();
    if (!hs) co_return hs.error();
    co_return co_await hs->wait();
  }

  static asio::awaitable<Result<Connection>> dial(Endpoint client, PeerAddr peer,
                                                  std::string alpn,
                                                  std::vector<std::string> further = {}) {
    auto hs = co_await client.connect(std::move(peer), std::move(alpn), std::move(further));
    if (!hs) co_return hs.error();
    co_return co_await hs->wait();
  }

  // Dials and serves at once; both results.
  std::pair<Result<Connection>, Result<Connection>> connect_pair(
      Endpoint client, Endpoint server, std::string alpn, std::vector<std::string> further = {},
      bool v6 = false, std::chrono::seconds deadline = kDeadline) {
    // Spawned before dialling so an accept is already pending when the handshake arrives. It runs
    // on the worker threads alongside the dial.
    auto served = asio::co_spawn(io_, serve_one(server), asio::use_future);
    auto dialled =
        run(dial(client, addr_of(server, v6), std::move(alpn), std::move(further)), deadline);
    // The dial has already used up to one deadline; the server side then gets its own full
    // deadline.
    EXPECT_EQ(served.wait_for(deadline), std::future_status::ready);
    return {std::move(dialled), served.get()};
  }

  asio::io_context io_;
  // Declared after io_, so the guard is built from an existing context and released before the
  // context is destroyed.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::array<std::thread, 2> threads_;
};

}  // namespace mesh::testing
