// Test helper: a Node on two worker threads whose host messages the test reads back in order,
// and a main-thread stand-in on which control frames are handled one at a time, as in the
// sidecar. Tests only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <mesh/encoding.h>
#include <mesh/endpoint.h>
#include <mesh/keys.h>

#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/dispatch.h"
#include "node/endpoint.h"
#include "node/node.h"

namespace p2p::testing {

inline constexpr std::chrono::seconds kTestDeadline{30};

// A fresh secret key as the host sends it, base64url without padding.
inline std::string new_secret_text() {
  return mesh::base64url_encode(mesh::SecretKey::generate().seed());
}

class TestNode {
 public:
  explicit TestNode(bool loopback_flag = true, std::optional<std::string> log_path = std::nullopt) {
    FrameQueue queue = make_frame_queue();
    receiver_ = std::move(queue.receiver);
    node_ = std::make_shared<Node>(std::move(queue.sender), make_logger(std::move(log_path)),
                                   loopback_flag, workers_.get_executor());
    for (auto& t : worker_threads_) t = std::thread([this] { workers_.run(); });
    main_thread_ = std::thread([this] { main_.run(); });
  }
  ~TestNode() {
    // Close what is still open so no library task outlives the io_contexts.
    std::vector<std::shared_ptr<EndpointState>> open;
    {
      auto tables = node_->tables.lock();
      for (auto& [name, endpoint] : tables->endpoints) open.push_back(endpoint);
      tables->endpoints.clear();
    }
    for (auto& endpoint : open) run_on_workers(close_endpoint_handle(endpoint));
    open.clear();
    for (auto& peer : peers_) run_on_workers(peer.close());
    peers_.clear();
    workers_guard_.reset();
    main_guard_.reset();
    workers_.stop();
    main_.stop();
    for (auto& t : worker_threads_) t.join();
    main_thread_.join();
  }

  Node& node() { return *node_; }
  std::shared_ptr<Node> shared() { return node_; }
  asio::any_io_executor workers() { return workers_.get_executor(); }

  // Handles one control frame to the end, as the main loop does.
  void control(Json frame) { wait(asio::co_spawn(main_, handle_control(node_, std::move(frame)),
                                                 asio::use_future)); }

  // The next message to the host, decoded; fails the test when none comes in time.
  Json next() {
    std::optional<Bytes> frame =
        wait(asio::co_spawn(main_, receiver_.receive(), asio::use_future));
    if (!frame || frame->size() < kFrameHeaderBytes) {
      ADD_FAILURE() << "no message";
      return Json();
    }
    std::optional<Json> message = parse_json(std::string_view(
        reinterpret_cast<const char*>(frame->data()) + kFrameHeaderBytes,
        frame->size() - kFrameHeaderBytes));
    return message.value_or(Json());
  }

  // control(frame), then the message it sends.
  Json ask(Json frame) {
    control(std::move(frame));
    return next();
  }

  template <typename T>
  T run_on_workers(asio::awaitable<T> task) {
    return wait(asio::co_spawn(workers_, std::move(task), asio::use_future));
  }

  // A library endpoint on 127.0.0.1 with `hooks` (none accepts every peer), closed with the node.
  mesh::Endpoint bind_peer(std::vector<std::string> alpns,
                           std::shared_ptr<mesh::Hooks> hooks = nullptr) {
    mesh::EndpointSettings settings{
        .secret_key = mesh::SecretKey::generate(),
        .alpns = std::move(alpns),
        .hooks = std::move(hooks),
        .sockets = {{mesh::IpAddr(asio::ip::address_v4::loopback(), 0), true}},
        .relay_urls = {},
        .local_network = std::nullopt,
        .transport = {},
    };
    mesh::Result<mesh::Endpoint> bound =
        run_on_workers(mesh::Endpoint::bind(workers(), std::move(settings)));
    if (!bound) {
      ADD_FAILURE() << bound.error().message();
      std::abort();
    }
    peers_.push_back(bound.value());
    return std::move(bound).value();
  }

  // Connects `from` to `to` with `alpn`; the dialled and the accepted connection. The gate of
  // `from`, if it has one, must allow it.
  std::pair<mesh::Connection, mesh::Connection> connect(const mesh::Endpoint& from,
                                                        const mesh::Endpoint& to,
                                                        std::string alpn) {
    auto accepted = asio::co_spawn(workers_, accept_one(to), asio::use_future);
    mesh::PeerAddr addr{to.public_key(), std::nullopt, to.local_addrs()};
    mesh::Result<mesh::Connection> dialled =
        run_on_workers(dial_task(from, addr, std::move(alpn)));
    mesh::Result<mesh::Connection> served = wait(std::move(accepted));
    if (!dialled || !served) {
      ADD_FAILURE() << "connect failed: " << dialled.error().message() << " / "
                    << served.error().message();
      std::abort();
    }
    return {std::move(dialled).value(), std::move(served).value()};
  }

 // Dials `to` (its local addresses) from `from` with `alpn` and waits for the outcome; `to` is
  // left to accept by itself (a sidecar endpoint's accept loop).
  mesh::Result<mesh::Connection> dial(const mesh::Endpoint& from, const mesh::Endpoint& to,
                                      std::string alpn) {
    mesh::PeerAddr addr{to.public_key(), std::nullopt, to.local_addrs()};
    return run_on_workers(dial_task(from, std::move(addr), std::move(alpn)));
  }

 private:
  static asio::awaitable<mesh::Result<mesh::Connection>> accept_one(mesh::Endpoint to) {
    std::optional<mesh::Incoming> in = co_await to.accept();
    if (!in) co_return mesh::Errc::kEndpointClosed;
    mesh::Result<mesh::Handshake> hs = std::move(*in).accept();
    if (!hs) co_return hs.error();
    co_return co_await hs->wait();
  }

  static asio::awaitable<mesh::Result<mesh::Connection>> dial_task(mesh::Endpoint from,
                                                              mesh::PeerAddr to,
                                                              std::string alpn) {
    std::vector<std::string> further;  // named: g++ 12 mishandles temporaries in co_await
    mesh::Result<mesh::Handshake> hs =
        co_await from.connect(std::move(to), std::move(alpn), std::move(further));
    if (!hs) co_return hs.error();
    co_return co_await hs->wait();
  }

  template <typename T>
  static T wait(std::future<T> future) {
    if (future.wait_for(kTestDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "deadline passed";
      std::abort();  // the task still refers to the test's objects
    }
    return future.get();
  }

  asio::io_context workers_{2};
  asio::executor_work_guard<asio::io_context::executor_type> workers_guard_{
      workers_.get_executor()};
  asio::io_context main_{1};
  asio::executor_work_guard<asio::io_context::executor_type> main_guard_{main_.get_executor()};
  std::array<std::thread, 2> worker_threads_;
  std::thread main_thread_;
  std::shared_ptr<Node> node_;
  FrameReceiver receiver_;
  std::vector<mesh::Endpoint> peers_;
};

// An "endpoint.open" request for a loopback own endpoint.
inline Json open_request(const std::string& name,
                         std::vector<std::string> alpns = {"lorquin/own-messages/1",
                                                           "lorquin/own-pair/1"}) {
  Json request = Json::object();
  request["type"] = "endpoint.open";
  request["endpoint"] = name;
  request["purpose"] = "own";
  request["paths"] = "loopback";
  request["alpns"] = std::move(alpns);
  request["secretKey"] = new_secret_text();
  return request;
}

// `text` parsed as JSON; the test's own text must be valid.
inline Json parsed(std::string_view text) { return parse_json(text).value(); }

// Opens a loopback endpoint through its command and returns its record.
inline std::shared_ptr<EndpointState> open_endpoint(TestNode& t, const std::string& name) {
  Json ready = t.ask(open_request(name));
  EXPECT_EQ(ready["type"], "endpoint.ready") << ready.dump();
  return find_endpoint(t.node(), name);
}

// A record of `connection` as the conns table holds it.
inline ConnRecord conn_record(const std::string& endpoint, mesh::Connection connection,
                              std::string alpn, std::uint8_t initiator,
                              std::uint32_t closing = 0) {
  const std::array<std::uint8_t, 32> peer = connection.remote_id().bytes();
  return ConnRecord{.endpoint = endpoint,
                    .connection = std::move(connection),
                    .alpn = std::move(alpn),
                    .closing = closing,
                    .close_code = 0,
                    .peer = peer,
                    .open_streams = 0,
                    .strikes = 0,
                    .initiator = initiator,
                    .paired = false};
}

// Lets `endpoint` dial `peer` with every protocol of its purpose.
inline void allow_all(const EndpointState& endpoint, const mesh::Endpoint& peer) {
  endpoint.gate->lock()->allow[peer.public_key().bytes()] = endpoint.alpns;
}

// How `conn` ends.
inline asio::awaitable<mesh::CloseCause> closed(mesh::Connection conn) {
  co_return co_await conn.closed();
}

}  // namespace p2p::testing
