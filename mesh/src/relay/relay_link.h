// One link of an endpoint to one relay server: connects through the context's dialer (TLS over
// TCP in programs, verifying the server's certificate), upgrades, proves the endpoint's key,
// then carries datagrams both ways and measures the round trip with pings; reconnects after a
// failure, with backoff and jitter. Every wait (the connect deadline, pings, the backoff) is an
// alarm of the context's clock, so the link runs in virtual time over a simulated dialer.
// Everything runs on the strand given to start() (the endpoint's path layer's, so received
// datagrams reach their connections in place); send() may be called from any thread.
//
// Shutdown: close() ends the session and the reconnect loop; closed() completes once every
// coroutine of the link has ended. After that the owner hears nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/keys.h"
#include "relay/home_relay.h"
#include "relay/relay_dialer.h"
#include "util/async_condition.h"
#include "util/clock.h"

namespace mesh::relay {

// A datagram received through a relay, seen in the link's buffer during the call.
struct LinkDatagram {
  std::span<const std::uint8_t, kIdSize> from;
  std::span<const std::uint8_t> payload;
};

// What a link tells its owner, on the link's strand.
class LinkOwner {
 public:
  virtual ~LinkOwner() = default;
  // The link connected, went away or measured a new round trip.
  virtual void on_link_status(std::size_t index) = 0;
  virtual void on_datagrams(std::size_t index, std::span<const LinkDatagram> datagrams) = 0;
  // The relay could not deliver a datagram to `to`: no client of that id is connected to it.
  virtual void on_peer_gone(std::size_t index, std::span<const std::uint8_t, kIdSize> to) = 0;
};

// What every link of an endpoint shares.
struct LinkContext {
  SecretKey key;  // the endpoint's key, which the link proves to the relay
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RelayDialer> dialer;
  // The backoff's jitter, a number in [0, 1]: random when empty; tests give a seeded one. Called
  // on the links' strand.
  std::function<double()> jitter;
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  // Bytes queued for the relay; datagrams beyond them are dropped (QUIC recovers).
  static constexpr std::size_t kMaxQueued = 4 << 20;
  // A ping goes out this often; a link whose pong is this late is taken as dead.
  static constexpr std::uint64_t kPingIntervalNs = 5'000'000'000;
  static constexpr std::uint64_t kPongTimeoutNs = 15'000'000'000;
  // From the start of a connection attempt to the relay's acceptance of our key.
  static constexpr std::uint64_t kConnectTimeoutNs = 10'000'000'000;

  RelayLink(std::size_t index, RelayTarget target, std::shared_ptr<const LinkContext> context);

  void start(asio::any_io_executor strand, std::weak_ptr<LinkOwner> owner);
  // Queues `bytes` for `to` as datagrams of `segment` bytes each (the last may be shorter);
  // drops them while the link is down or its queue is full. Any thread.
  void send(const EndpointId& to, std::span<const std::uint8_t> bytes, std::size_t segment);
  void close();
  asio::awaitable<void> closed();

  const RelayTarget& target() const { return target_; }
  // Requires: on the strand.
  LinkStatus status() const { return LinkStatus{up_, rtt_ns_}; }

 private:
  // The link's coroutines hold `self` from the spawn on, so the link outlives them even when
  // its last handle goes before their first line runs.
  asio::awaitable<void> run(std::shared_ptr<RelayLink> self);
  // One connection to the relay; true when the relay accepted our key.
  asio::awaitable<bool> session();
  asio::awaitable<bool> connect_and_prove();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop(std::shared_ptr<RelayLink> self);
  asio::awaitable<void> ping_loop(std::shared_ptr<RelayLink> self);
  // Reads more of the stream into in_; false at the end or past `limit` bytes.
  asio::awaitable<bool> read_more(std::size_t limit);
  // Closes what the session has open; its coroutines then end.
  void abort_session();
  void set_up(bool up);
  // Waits `ns` on `alarm`, or less when `*woke` is set by someone else first (a close, the end
  // of the session). `woke` is guarded by cond_.mutex().
  asio::awaitable<void> sleep_ns(Alarm& alarm, bool RelayLink::*woke, std::uint64_t ns);
  void enqueue_locked(FrameType type, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b = {});

  const std::size_t index_;
  const RelayTarget target_;
  const std::shared_ptr<const LinkContext> context_;

  // Strand only.
  asio::any_io_executor strand_;
  std::weak_ptr<LinkOwner> owner_;
  std::unique_ptr<Alarm> backoff_alarm_;
  std::unique_ptr<Alarm> deadline_alarm_;  // the connect deadline
  std::unique_ptr<Alarm> ping_alarm_;
  std::unique_ptr<RelayConnection> conn_;  // the session's
  std::vector<std::uint8_t> in_;
  bool closing_ = false;
  bool session_over_ = false;
  bool up_ = false;
  std::optional<std::uint64_t> rtt_ns_;
  std::uint64_t ping_sent_ = 0;  // when the unanswered ping went out; 0 when none is
  std::uint64_t ping_seq_ = 0;

  // Guarded by cond_.mutex().
  AsyncCondition cond_;
  bool sending_ = false;  // the session is up: sends are queued
  std::vector<std::uint8_t> out_;
  std::size_t queued_ = 0;
  unsigned running_ = 0;  // coroutines of the link that have not ended
  bool backoff_woke_ = false;  // the backoff is over
  bool ping_woke_ = false;     // the next ping is due, or the session is over
};

}  // namespace mesh::relay
