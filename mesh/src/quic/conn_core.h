// The protocol half of one QUIC connection: its ngtcp2 connection, TLS session, phase, streams
// and close, with no I/O. Datagrams, timer expiries and commands come in with the time;
// datagrams (in an outbox), the next deadline and calls on a ConnHost go out. Single-threaded:
// the strand of the shell that owns it runs every call. Deterministic given its inputs, except
// for the randomness that ngtcp2 and TLS draw (connection ids, keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "crypto/tls.h"
#include "mesh/connection.h"
#include "mesh/hooks.h"
#include "mesh/keys.h"
#include "mesh/settings.h"
#include "quic/initial.h"
#include "quic/stop_sending_scan.h"
#include "quic/stream_state.h"

namespace mesh {

// Room for the largest packet ngtcp2 writes on a network path (it probes up to 1452 bytes).
inline constexpr std::size_t kMaxPacket = 1500;
// The packet size on a path that stays inside the host (loopback), whose datagrams may be far
// larger: per-packet work (packing, encryption calls, acknowledgements, system calls) then
// falls tenfold. Four fill one batch.
inline constexpr std::size_t kMaxHostLocalPacket = 16000;

// Packets written and not yet sent, in batches of equal-size datagrams (the last of a batch may
// be shorter) laid end to end in one buffer, so the shell sends a batch with one call and no
// packet is copied on the way out.
class Outbox {
 public:
  // Most datagrams, and most bytes, one batch holds (one UDP send with segmentation offload).
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxBatchBytes = 65000;

  struct Batch {
    std::size_t offset = 0;  // into the buffer
    std::size_t bytes = 0;
    std::size_t segment = 0;  // datagram size; the last datagram may be shorter
    std::size_t path = 0;     // which path of the connection; it has one (0) today
  };

  const std::vector<Batch>& batches() const { return batches_; }
  std::span<const std::uint8_t> bytes(const Batch& b) const {
    return {buf_.data() + b.offset, b.bytes};
  }
  bool empty() const { return batches_.empty(); }
  // Forgets every batch; the buffer is kept for the next packets.
  void clear() {
    batches_.clear();
    used_ = 0;
    open_ = false;
  }
  // Forgets every batch and gives the buffer back; it is made again when needed.
  void release() {
    clear();
    buf_ = {};
    batches_ = {};
  }

 private:
  friend class ConnCore;

  // The buffer holds one full batch and a packet: a full batch goes out as soon as it is
  // complete (as the next packet finds no room), while several small ones share a drain.

  // Whether the next packet (up to max_packet_ bytes) fits: into the open batch, or as the
  // start of a new batch with room to grow to full size. The buffer is made on first use.
  bool has_room() {
    if (buf_.empty()) buf_.resize(kMaxBatchBytes + max_packet_);
    return buf_.size() - used_ >= (open_ ? max_packet_ : kMaxBatchBytes);
  }
  // Where the next packet is written; has_room() must hold.
  std::uint8_t* next() { return buf_.data() + used_; }
  // Adds the `len` bytes written at next() to the open batch, or starts one.
  void commit(std::size_t len);
  // Copies a datagram in as a batch of its own.
  void add(std::span<const std::uint8_t> datagram);

  std::size_t max_packet_ = kMaxPacket;  // set before the buffer is made
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::vector<Batch> batches_;
  bool open_ = false;  // batches_.back() may take more packets of its segment size
};

// An open_bi() waiting for the peer's stream limit. Guarded by the host's mutex().
struct OpenRequest {
  std::shared_ptr<StreamState> stream;  // set once opened
  bool abandoned = false;               // the waiter has gone
};

// What the core needs from the shell around it. Called on the core's thread, from inside the
// core's calls; none of them may call back into the core.
class ConnHost {
 public:
  virtual ~ConnHost() = default;

  // The lock over what other threads read: the guarded fields of StreamState and OpenRequest.
  virtual std::mutex& mutex() = 0;
  // Wakes waiters whose condition may now hold. Requires: mutex() held.
  virtual void notify_locked() = 0;

  // Routes datagrams for a connection id the core issued to this connection, or stops.
  virtual void add_route(const std::string& cid) = 0;
  virtual void remove_route(const std::string& cid) = 0;

  // The outbox has no room for another packet: send every batch (the core clears it after).
  virtual void drain(const Outbox& outbox) = 0;

  // The handshake is complete and the peer proven: the after-handshake check decides now
  // (a verdict) or later (none; the shell then calls ConnCore::decide()).
  virtual std::optional<HandshakeVerdict> check(ConnectionInfo info) = 0;
  // The check accepted: waiters for the handshake see the connection.
  virtual void establish() = 0;
  // The connection is closing or gone: the first cause stays; a handshake not yet established
  // fails with `failure` (kAbandoned when none).
  virtual void settle(CloseCause cause, std::error_code failure) = 0;
  // The peer opened a stream for accept_bi().
  virtual void incoming(std::shared_ptr<StreamState> stream) = 0;
  // The connection is gone: routes removed, ngtcp2 and TLS released. The last call.
  virtual void gone() = 0;
};

// One connection's protocol state and logic (see the top of this file).
class ConnCore {
 public:
  enum class Phase { kStarting, kHandshaking, kChecking, kEstablished, kClosing, kDraining, kGone };

  struct Config {
    bool is_server = false;
    TransportSettings transport;
    std::shared_ptr<TlsIdentity> identity;
    Secret reset_secret{};  // stateless reset tokens of the ids this connection issues
  };

  // `host` outlives the core.
  ConnCore(ConnHost& host, Config config);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // The starts do nothing once the connection has ended (closed before it started).
  //
  // Starts as the server of the attempt whose first Initial is `first`, over `path` (what
  // ngtcp2 sees for the whole connection); its datagrams follow through read(). With `peer`
  // (the id a relay reported for the attempt) the handshake fails unless the client proves
  // exactly that key.
  void start_server(const InitialPacket& first, const ngtcp2_path& path,
                    std::vector<std::string> alpns, ngtcp2_tstamp now,
                    std::optional<EndpointId> peer = std::nullopt);
  // Starts as a client dialling `peer` over `path`, offering `alpns` in order; writes the
  // first flight.
  void start_client(EndpointId peer, const ngtcp2_path& path, std::vector<std::string> alpns,
                    ngtcp2_tstamp now);
  // Ends before or instead of starting, with nothing sent.
  void abort(std::error_code failure);

  // Reads one received datagram. False when the connection takes no more (closing or gone):
  // the rest of the batch is dropped. After a batch, after_reads() writes what it calls for.
  [[nodiscard]] bool read(std::span<const std::uint8_t> datagram, ngtcp2_tstamp now);
  void after_reads(ngtcp2_tstamp now);
  // The deadline() has passed (or nearly: early calls are harmless).
  void on_timer(ngtcp2_tstamp now);

  // Commands from the connection's users.
  void write(const std::shared_ptr<StreamState>& st, std::vector<std::uint8_t> bytes,
             ngtcp2_tstamp now);
  void finish_stream(const std::shared_ptr<StreamState>& st, ngtcp2_tstamp now);
  void reset_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code, ngtcp2_tstamp now);
  // `unread`: bytes the reader dropped with the stop, credited back to the connection.
  void stop_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code, std::size_t unread,
                   ngtcp2_tstamp now);
  // Hands the bytes the reader has taken (st->credit) back to the peer as flow-control credit.
  void return_credit(const std::shared_ptr<StreamState>& st, ngtcp2_tstamp now);
  // Opens a stream for `req` now, or once the peer allows more.
  void open(std::shared_ptr<OpenRequest> req, ngtcp2_tstamp now);
  // Closes with an application error; nothing once closing. An unfinished handshake fails
  // with `failure`.
  void close(std::uint64_t code, std::string reason, std::error_code failure, ngtcp2_tstamp now);
  // The after-handshake check's verdict, when check() left it for later.
  void decide(HandshakeVerdict verdict, ngtcp2_tstamp now);

  // Whether packets are paced at the congestion controller's rate (the default). Pacing spares
  // the queues of a network path; a loopback path has none to spare (the congestion window
  // still bounds a burst), and there its waits cost a timer and a thread wake-up per burst.
  void set_paced(bool paced) { paced_ = paced; }
  // The largest packet to write once established, kMaxPacket (the default) or
  // kMaxHostLocalPacket on a path that stays inside the host; handshake packets keep to
  // kMaxPacket. Requires: before the start, and a path whose packets never leave the host for
  // as long as the connection lasts.
  void set_max_packet(std::size_t bytes) { outbox_.max_packet_ = bytes; }

  // Packets to send, in order; the shell sends them after each call above, then calls sent().
  Outbox& outbox() { return outbox_; }
  // Forgets the packets sent; once closing, also the outbox's buffer, since all that is left to
  // send is the occasional close packet.
  void sent() {
    if (phase_ >= Phase::kClosing) {
      outbox_.release();
    } else {
      outbox_.clear();
    }
  }
  // When on_timer() is due, in ngtcp2 time; UINT64_MAX when never.
  ngtcp2_tstamp deadline() const;

  Phase phase() const { return phase_; }
  bool is_server() const { return config_.is_server; }
  // Valid once the handshake has settled successfully; never change afterwards.
  const std::string& alpn() const { return alpn_; }
  const EndpointId& remote_id() const { return *peer_id_; }

 private:
  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };
  friend struct ConnCallbacks;

  // What both starts share: the path ngtcp2 sees, the callbacks, settings and parameters.
  void init(const ngtcp2_path& path, ngtcp2_callbacks& cb, ngtcp2_settings& s,
            ngtcp2_transport_params& p, ngtcp2_tstamp now);
  // After the ngtcp2 connection is `made` (or not): the TLS session; false when gone.
  bool finish_start(bool made, const std::vector<std::string>& alpns);
  void flush(ngtcp2_tstamp now);
  void write_streams(ngtcp2_tstamp now);
  void drain_if_full();
  std::shared_ptr<StreamState> next_sendable(const std::vector<std::int64_t>& skipped);
  void try_open_pending();
  void on_read_error(int rv, ngtcp2_tstamp now);
  void run_check(ngtcp2_tstamp now);
  void fail_with_transport(const ngtcp2_connection_close_error& e, std::error_code failure,
                           ngtcp2_tstamp now);
  void enter_closing(const ngtcp2_connection_close_error& e, CloseCause cause,
                     std::error_code failure, ngtcp2_tstamp now);
  void enter_draining(CloseCause cause, std::error_code failure, ngtcp2_tstamp now);
  // Once closing, draining or gone only the routes, the close packet and the deadline are
  // needed: the ngtcp2 connection, TLS session and stream tables go at once, so the connections
  // in their closing period hold next to no memory.
  void release_protocol_state();
  void finish(CloseCause cause, std::error_code failure);
  void register_cid(const ngtcp2_cid& cid);
  ngtcp2_duration close_period() const;
  void on_peer_stop_sending(std::int64_t id, std::uint64_t code);

  // What the ngtcp2 and GnuTLS callbacks do, each reached through one trampoline.
  int stream_opened(ngtcp2_conn* conn, std::int64_t id);
  int stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                  std::size_t datalen, StreamState* st);
  int stream_acked(std::uint64_t offset, std::uint64_t datalen, StreamState* st);
  int stream_closed(ngtcp2_conn* conn, std::int64_t id, StreamState* st);
  int stream_reset(ngtcp2_conn* conn, std::uint64_t code, StreamState* st);
  int decrypted(std::span<const std::uint8_t> payload);
  int handshake_completed();
  int handshake_confirmed();
  int new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int cid_removed(const ngtcp2_cid* cid);
  int stateless_reset();
  int verify_peer(gnutls_session_t session);

  ConnHost& host_;
  const Config config_;

  Phase phase_ = Phase::kStarting;
  TlsSession tls_;  // declared before conn_: the ngtcp2 connection must go first
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};               // what ngtcp2 sees; never changes once started
  std::vector<std::string> cids_;            // routes registered for this connection
  std::optional<EndpointId> expected_peer_;  // the dialled id; the relay's id of an attempt
  bool check_due_ = false;
  bool reset_received_ = false;
  bool paced_ = true;
  std::vector<std::uint8_t> token_;         // server: the Retry token ngtcp2 was given
  std::vector<std::uint8_t> close_packet_;  // resent while closing
  std::vector<StopSending> stops_;          // found in the packet being read
  ngtcp2_tstamp close_deadline_ = 0;
  std::optional<EndpointId> peer_id_;
  std::string alpn_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<OpenRequest>> pending_opens_;
  Outbox outbox_;
};

}  // namespace mesh
