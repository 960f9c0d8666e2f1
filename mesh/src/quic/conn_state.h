// The shell of one QUIC connection: the I/O around its ConnCore. It owns the strand (its
// endpoint's path layer's, which all the endpoint's connections share and where their datagrams
// arrive), the alarm from the endpoint's clock, the sends through the path layer, the routes
// and the after-handshake hook, all reached through its endpoint's ConnContext; it feeds the
// core each datagram, expiry and command with the time, then sends what the core put in its
// outbox and re-arms the alarm for its deadline.
// Other threads reach it only through post() (writes, credit, opens, close) and through the
// waitable outcome, which cond_.mutex() guards.
//
// Who owns what: the core (strand only) owns the ngtcp2 connection, the TLS session, the phase
// and the stream tables; the shell owns the strand, alarm, path and path reports (strand only)
// and the waitable outcome (established_, failure_, cause_, incoming_streams_, under
// cond_.mutex()), which the core settles through ConnHost. StreamState's guarded fields and
// OpenRequest are written by the core and read by stream handles on any thread, both under
// cond_.mutex(); the stream waiters wait on cond_.
//
// Lifetime: the endpoint shell holds it until it is gone (closed and out of its closing or
// draining period); handles and pending waits hold their own references. Gone means: timer
// cancelled, routes removed, ngtcp2 connection deleted before its TLS session.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "direct/direct_manager.h"
#include "mesh/connection.h"
#include "mesh/stream.h"
#include "path/path_layer.h"
#include "path/path_state.h"
#include "quic/conn_context.h"
#include "quic/conn_core.h"
#include "quic/initial.h"
#include "quic/stream_state.h"
#include "util/async_condition.h"
#include "util/clock.h"

namespace mesh {

// Held by every user handle of a connection (Handshake, Connection); the last one to go
// closes the connection with application code 0 unless it is closed already.
struct UserRef {
  explicit UserRef(std::weak_ptr<ConnState> c) : conn(std::move(c)) {}
  UserRef(const UserRef&) = delete;
  UserRef& operator=(const UserRef&) = delete;
  ~UserRef();
  std::weak_ptr<ConnState> conn;
};

class ConnState : public PacketSink,
                  public direct::PathUser,
                  private ConnHost,
                  public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(std::shared_ptr<ConnContext> context, bool is_server);
  ~ConnState() override;

  // Starts a server connection for an accepted attempt: its first Initial `packet`, from
  // `remote`, and the attempt's `datagrams`. `attempt` is held until the connection's own routes
  // stand: until then the attempt's route takes its client's datagrams, and without it a resent
  // Initial would start another attempt. Any thread.
  void start_server(InitialPacket packet, TransportAddr remote, std::vector<Datagram> datagrams,
                    std::shared_ptr<const void> attempt);
  // Starts a client connection to `peer` over `path`, offering `alpns` in order. Any thread.
  void start_client(EndpointId peer, std::vector<IpAddr> remotes, std::vector<std::string> alpns);

  // Reads the datagrams at once (the path layer's strand is this connection's), then writes
  // what they call for.
  void receive(std::span<const PacketView> packets) override;
  // Closes with an application error; does nothing once closing. An unfinished handshake then
  // fails with `failure`. Any thread.
  void close(std::uint64_t code, std::string reason,
             std::error_code failure = make_error_code(Errc::kAbandoned));

  // The peer cannot be reached at `remote` (a relay reported it not connected): a client
  // handshake whose only address that is fails with Errc::kNoUsableAddress; anything else is
  // left to QUIC's own timers. On the strand.
  void peer_gone(const IpAddr& remote);

  // Waitable outcome.
  AsyncCondition& cond() { return cond_; }
  bool settled_locked() const { return established_ || failure_; }
  bool closed_locked() const { return cause_.has_value(); }
  std::error_code failure_locked() const { return failure_; }
  std::optional<CloseCause> cause_locked() const { return cause_; }

  // Streams. The waits run in the caller's coroutine; the rest posts to the strand.
  static asio::awaitable<Result<BiStream>> open_bi(std::shared_ptr<ConnState> self);
  static asio::awaitable<Result<BiStream>> accept_bi(std::shared_ptr<ConnState> self);
  // Hands written bytes to the core: at once when called on the strand (a writer running on
  // the connection's executor), else through a post. Either way one writer's bytes keep their order.
  void queue_write(std::shared_ptr<StreamState> st, std::vector<std::uint8_t> bytes);
  void finish_stream(std::shared_ptr<StreamState> st);
  void reset_stream(std::shared_ptr<StreamState> st, std::uint64_t code);
  void stop_stream(std::shared_ptr<StreamState> st, std::uint64_t code);
  // Hands the bytes the reader has taken (st->credit) back to the peer as flow-control credit;
  // at once when called on the strand, else through a post.
  void return_credit(std::shared_ptr<StreamState> st);
  void release_send(std::shared_ptr<StreamState> st);
  void release_recv(std::shared_ptr<StreamState> st);

  const std::shared_ptr<PathState>& path_state() const { return path_state_; }

  // The endpoint's direct-path manager moves the connection to another real path (a direct
  // one, or back to the relay); the connection's stable path does not change. Strand.
  void use_path(const direct::RealPath& path) override;

  bool is_server() const { return core_.is_server(); }
  // The strand everything of this connection runs on (shared with the endpoint's path layer).
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  // Valid once the handshake has settled successfully; never changes afterwards.
  const std::string& alpn() const { return core_.alpn(); }
  const EndpointId& remote_id() const { return core_.remote_id(); }

 private:
  // Everything below runs on the strand.

  // After each call into the core: sends its outbox and re-arms the alarm for its deadline.
  void after_input();
  void arm_timer();
  ngtcp2_tstamp now() const { return context_->clock->now(); }
  // The first candidate address whose datagram the connection accepted carries it from now on.
  void select_candidate(const PacketView& p);
  // Whether packets on the current path are paced.
  bool is_paced() const;
  // The packet size for the path the connection starts on.
  std::size_t max_packet() const;
  // Reports the path the connection uses now to snapshots and watches.
  void publish_path();
  static BiStream make_bi(std::shared_ptr<ConnState> self, std::shared_ptr<StreamState> st);

  // ConnHost.
  std::mutex& mutex() override { return cond_.mutex(); }
  void notify_locked() override { cond_.notify_all(); }
  void add_route(const std::string& cid) override;
  void remove_route(const std::string& cid) override;
  void drain(const Outbox& outbox) override;
  std::optional<HandshakeVerdict> check(ConnectionInfo info) override;
  void establish() override;
  void settle(CloseCause cause, std::error_code failure) override;
  void incoming(std::shared_ptr<StreamState> stream) override;
  void gone() override;

  const std::shared_ptr<ConnContext> context_;  // the endpoint
  const std::shared_ptr<PathState> path_state_ = std::make_shared<PathState>();
  asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Alarm> alarm_;

  // Strand only.
  ConnCore core_;
  ConnPath path_;
  std::vector<IpAddr> known_remotes_;  // path ids are indexes into this
  bool timer_pending_ = false;         // alarm_ is armed
  ngtcp2_tstamp timer_at_ = 0;         // for when

  // Guarded by cond_.mutex().
  AsyncCondition cond_;
  bool established_ = false;
  std::error_code failure_;
  std::optional<CloseCause> cause_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
};

}  // namespace mesh
