// One QUIC connection: its ngtcp2 connection and TLS session, timer and phase, on the strand of
// its endpoint's path layer (which all the endpoint's connections share), where its datagrams
// arrive. Other threads reach it only through post() (writes, credit, close) and through the
// waitable outcome below, which cond_.mutex() guards.
//
// Lifetime: the endpoint core holds it until it is gone (closed and out of its closing or
// draining period); handles and pending waits hold their own references. Gone means: timer
// cancelled, routes removed, ngtcp2 connection deleted before its TLS session.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "crypto/tls.h"
#include "endpoint/endpoint_core.h"
#include "mesh/connection.h"
#include "mesh/stream.h"
#include "path/path_layer.h"
#include "path/path_state.h"
#include "quic/stop_sending_scan.h"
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

class ConnState : public PacketSink, public std::enable_shared_from_this<ConnState> {
 public:
  enum class Phase { kStarting, kHandshaking, kChecking, kEstablished, kClosing, kDraining, kGone };

  ConnState(std::shared_ptr<EndpointCore> core, bool is_server);
  ~ConnState() override;

  // Starts a server connection for an accepted attempt. Any thread.
  void start_server(std::shared_ptr<AttemptState> attempt, std::vector<Datagram> datagrams);
  // Starts a client connection to `peer` over `path`, offering `alpns` in order. Any thread.
  void start_client(EndpointId peer, std::vector<IpAddr> remotes, std::vector<std::string> alpns);

  // Reads the datagrams at once (the path layer's strand is this connection's), then writes
  // what they call for.
  void receive(std::span<const PacketView> packets) override;
  // Closes with an application error; does nothing once closing. An unfinished handshake then
  // fails with `failure`. Any thread.
  void close(std::uint64_t code, std::string reason,
             std::error_code failure = make_error_code(Errc::kAbandoned));

  // Waitable outcome.
  AsyncCondition& cond() { return cond_; }
  bool settled_locked() const { return established_ || failure_; }
  bool closed_locked() const { return cause_.has_value(); }
  std::error_code failure_locked() const { return failure_; }
  std::optional<CloseCause> cause_locked() const { return cause_; }

  // Streams. The waits run in the caller's coroutine; the rest posts to the strand.
  static asio::awaitable<Result<BiStream>> open_bi(std::shared_ptr<ConnState> self);
  static asio::awaitable<Result<BiStream>> accept_bi(std::shared_ptr<ConnState> self);
  void queue_write(std::shared_ptr<StreamState> st, std::vector<std::uint8_t> bytes);
  void finish_stream(std::shared_ptr<StreamState> st);
  void reset_stream(std::shared_ptr<StreamState> st, std::uint64_t code);
  void stop_stream(std::shared_ptr<StreamState> st, std::uint64_t code);
  // Hands the bytes the reader has taken (st->credit) back to the peer as flow-control credit.
  void return_credit(std::shared_ptr<StreamState> st);
  void release_send(std::shared_ptr<StreamState> st);
  void release_recv(std::shared_ptr<StreamState> st);

  const std::shared_ptr<PathState>& path_state() const { return path_state_; }

  bool is_server() const { return is_server_; }
  // The strand everything of this connection runs on (shared with the endpoint's path layer).
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  // Valid once the handshake has settled successfully; never changes afterwards.
  const std::string& alpn() const { return alpn_; }
  const EndpointId& remote_id() const { return *peer_id_; }

 private:
  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };

  // Everything below runs on the strand.
  void init_callbacks(ngtcp2_callbacks& cb) const;
  void init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  bool finish_init(std::vector<std::string> alpns);
  // Feeds one datagram to ngtcp2; false when the connection can take no more.
  bool read_datagram(const PacketView& d);
  void after_io();
  void flush();
  void arm_timer();
  void on_timer();
  void on_read_error(int rv);
  void run_check();
  void on_verdict(HandshakeVerdict v);
  void fail_with_transport(const ngtcp2_connection_close_error& e, std::error_code failure);
  void local_close(std::uint64_t code, std::string reason, std::error_code failure);
  void enter_closing(const ngtcp2_connection_close_error& e, CloseCause cause,
                     std::error_code failure);
  void enter_draining(CloseCause cause, std::error_code failure);
  void finish(CloseCause cause, std::error_code failure);
  void settle(std::optional<CloseCause> cause, std::error_code failure);
  void register_cid(const ngtcp2_cid& cid);
  ngtcp2_duration close_period() const;

  // An open_bi() waiting for the peer's stream limit.
  struct OpenRequest {
    std::shared_ptr<StreamState> stream;  // guarded: set once opened
    bool abandoned = false;               // guarded: the waiter has gone
  };
  void try_open_pending();
  // Reports the path the connection uses now to snapshots and watches.
  void publish_path();
  void write_streams_and_flush(ngtcp2_tstamp ts);
  std::shared_ptr<StreamState> next_sendable(const std::vector<std::int64_t>& skipped);
  void on_peer_stop_sending(std::int64_t id, std::uint64_t code);
  static BiStream make_bi(std::shared_ptr<ConnState> self, std::shared_ptr<StreamState> st);

  // ngtcp2 and GnuTLS callbacks; each catches everything.
  static int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t datalen, void* user_data, void* stream_data);
  static int on_acked(ngtcp2_conn* conn, std::int64_t id, std::uint64_t offset,
                      std::uint64_t datalen, void* user_data, void* stream_data);
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                             std::uint64_t code, void* user_data, void* stream_data);
  static int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user_data, void* stream_data);
  static int on_extend_max_local_bidi(ngtcp2_conn* conn, std::uint64_t max_streams,
                                      void* user_data);
  static int on_decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                        const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                        std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                        const std::uint8_t* aad, std::size_t aadlen);
  static int on_handshake_completed(ngtcp2_conn* conn, void* user_data);
  static int on_handshake_confirmed(ngtcp2_conn* conn, void* user_data);
  static int on_new_cid(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                        std::size_t cidlen, void* user_data);
  static int on_remove_cid(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);
  static int on_stateless_reset(ngtcp2_conn* conn, const ngtcp2_pkt_stateless_reset* sr,
                                void* user_data);
  static void on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx* ctx);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_peer(gnutls_session_t session);

  const std::shared_ptr<EndpointCore> core_;
  const bool is_server_;
  const std::shared_ptr<PathState> path_state_ = std::make_shared<PathState>();
  asio::strand<asio::any_io_executor> strand_;
  const std::unique_ptr<Alarm> alarm_;

  // Strand only.
  Phase phase_ = Phase::kStarting;
  TlsSession tls_;  // declared before conn_: the ngtcp2 connection must go first
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ConnPath path_;
  std::vector<IpAddr> known_remotes_;  // path ids are indexes into this
  std::vector<std::string> cids_;  // routes registered for this connection
  std::optional<EndpointId> expected_peer_;  // client: the dialled id
  bool check_due_ = false;
  bool reset_received_ = false;
  bool tls_failed_ = false;
  std::vector<std::uint8_t> token_;          // server: the Retry token ngtcp2 was given
  std::vector<std::uint8_t> close_packet_;  // resent while closing
  std::vector<std::uint8_t> tx_;            // the batch of packets being written
  std::vector<StopSending> stops_;          // found in the packet being read
  ngtcp2_tstamp close_deadline_ = 0;
  bool timer_pending_ = false;  // alarm_ is armed
  ngtcp2_tstamp timer_at_ = 0;  // for when
  std::optional<EndpointId> peer_id_;
  std::string alpn_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<OpenRequest>> pending_opens_;

  // Guarded by cond_.mutex().
  AsyncCondition cond_;
  bool established_ = false;
  std::error_code failure_;
  std::optional<CloseCause> cause_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
};

}  // namespace mesh
