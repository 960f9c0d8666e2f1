// The protocol half of one QUIC connection, on its owner's thread.
#include "quic/conn_core.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace mesh {
namespace {

// TLS alert no_application_protocol (RFC 7301).
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// Bounds of the closing and draining periods (three PTOs).
constexpr ngtcp2_duration kMinClosePeriod = 10 * NGTCP2_MILLISECONDS;
// A closing or draining period lasts three PTOs, clamped to these bounds: a PTO of 50 ms gives 150
// ms, while 2 ms gives 6 ms and is raised to 10 ms.
constexpr ngtcp2_duration kMaxClosePeriod = 1 * NGTCP2_SECONDS;

// The connection reading a packet on this thread, for the decrypt callback, which has no user
// data; null outside ngtcp2_conn_read_pkt.
thread_local ConnCore* t_reading = nullptr;

// Runs `fn` on the connection `object` points to. Whatever it throws becomes `failure`: nothing
// may unwind through the C library's frames.
template <typename R, typename Fn>
R guarded(void* object, R failure, Fn&& fn) noexcept {
  // The exception never reaches the caller: any throw, whatever its type, is turned into the
  // `failure` value chosen by each entry point below.
  try {
    return std::forward<Fn>(fn)(*static_cast<ConnCore*>(object));
  } catch (...) {
    return failure;
  }
}

// Returned to ngtcp2 when a handler throws; ngtcp2 then aborts the call that ran the callback.
constexpr int kNgtcp2Failure = NGTCP2_ERR_CALLBACK_FAILURE;

}  // namespace

// The C entry points: each recovers its connection and goes through guarded().
struct ConnCallbacks {
  // `user_data` is the ConnCore passed to ngtcp2_conn_server_new or ngtcp2_conn_client_new.
  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    return guarded(user_data, kNgtcp2Failure,
                   [&](ConnCore& c) { return c.stream_opened(conn, id); });
  }
  // `stream_data` is the StreamState pointer set with ngtcp2_conn_set_stream_user_data; it is null
  // for a stream that was never given one, and each handler below returns 0 in that case.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                              void* user_data, void* stream_data) {
    return guarded(user_data, kNgtcp2Failure, [&](ConnCore& c) {
      return c.stream_data(conn, flags, id, data, datalen, static_cast<StreamState*>(stream_data));
    });
  }
  static int acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t datalen,
                   void* user_data, void* stream_data) {
    return guarded(user_data, kNgtcp2Failure, [&](ConnCore& c) {
      return c.stream_acked(offset, datalen, static_cast<StreamState*>(stream_data));
    });
  }
  // Both stream_close and stream_reset hand their stream's user data on to the handler, which
  // tolerates null.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void* stream_data) {
    return guarded(user_data, kNgtcp2Failure, [&](ConnCore& c) {
      return c.stream_closed(conn, id, static_cast<StreamState*>(stream_data));
    });
  }
  static int stream_reset(ngtcp2_conn* conn, std::int64_t, std::uint64_t, std::uint64_t code,
                          void* user_data, void* stream_data) {
    return guarded(user_data, kNgtcp2Failure, [&](ConnCore& c) {
      return c.stream_reset(conn, code, static_cast<StreamState*>(stream_data));
    });
  }
  // Decrypts with the library callback, then scans the plaintext for STOP_SENDING frames. The
  // plaintext is the ciphertext minus the AEAD tag, so a ciphertext shorter than the tag is passed
  // through without a scan rather than giving a negative length.
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                     std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen) {
    const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                            noncelen, aad, aadlen);
    if (rv != 0 || t_reading == nullptr || ciphertextlen < aead->max_overhead) return rv;
    // A scan that fails (out of memory) loses this packet's stop codes, not the packet: a
    // writer of such a stream sees its writes fail only once the stream closes.
    const std::span<const std::uint8_t> payload(dest, ciphertextlen - aead->max_overhead);
    // The failure value 0 keeps the packet: a throwing scan costs only the stop codes.
    return guarded(t_reading, 0, [&](ConnCore& c) { return c.decrypted(payload); });
  }
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    return guarded(user_data, kNgtcp2Failure, [](ConnCore& c) { return c.handshake_completed(); });
  }
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    return guarded(user_data, kNgtcp2Failure, [](ConnCore& c) { return c.handshake_confirmed(); });
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                     void* user_data) {
    return guarded(user_data, kNgtcp2Failure,
                   [&](ConnCore& c) { return c.new_cid(cid, token, cidlen); });
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return guarded(user_data, kNgtcp2Failure, [&](ConnCore& c) { return c.cid_removed(cid); });
  }
  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    return guarded(user_data, kNgtcp2Failure, [](ConnCore& c) { return c.stateless_reset(); });
  }
  // Needs no connection and cannot throw.
  static void rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) noexcept {
    // Fills `dest` from libsodium's generator; used by ngtcp2 for its own random values.
    randombytes_buf(dest, destlen);
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    // Null tells the crypto helper no connection exists when the lookup throws.
    return guarded(ref->user_data, static_cast<ngtcp2_conn*>(nullptr),
                   [](ConnCore& c) { return c.conn_.get(); });
  }
  static int verify_peer(gnutls_session_t session) {
    // The session's pointer is read as the ngtcp2_crypto_conn_ref that finish_start() hands to
    // make_tls_session; its `user_data` is this ConnCore.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return guarded(ref->user_data, static_cast<int>(GNUTLS_E_CERTIFICATE_ERROR),
                   [&](ConnCore& c) { return c.verify_peer(session); });
  }
};

// Packets are written one after another into buf_; a batch is a run of equal-sized packets,
// possibly ending in a shorter one, that one transport send can carry.
void Outbox::commit(std::size_t len) {
  // A packet longer than the batch's segment starts a new batch.
  if (open_ && len > batches_.back().segment) open_ = false;
  if (!open_) {
    // A fresh batch starts at the current end of the buffer and takes this packet's length as its
    // segment size.
    batches_.push_back(Batch{used_, 0, len, 0});
    open_ = true;
  }
  Batch& b = batches_.back();
  b.bytes += len;
  used_ += len;
  // Rounds up: 2500 bytes in 1200-byte segments count as 3 datagrams.
  const std::size_t count = (b.bytes + b.segment - 1) / b.segment;
  // Closes the batch after a short packet (only the last may be shorter), at kMaxSegments
  // datagrams, or when one more full segment would pass kMaxBatchBytes. With 1200-byte segments:
  // after 53 packets 63600 + 1200 = 64800 still fits, after 54 packets 64800 + 1200 = 66000 does
  // not, so the batch closes at 54.
  if (len < b.segment || count == kMaxSegments || b.bytes + b.segment > kMaxBatchBytes) {
    open_ = false;
  }
}

// Copies a whole datagram in as a batch of its own and closes any open batch, so later packets
// never join it. There is no room check here: callers run drain_if_full() first.
void Outbox::add(std::span<const std::uint8_t> datagram) {
  open_ = false;
  std::memcpy(buf_.data() + used_, datagram.data(), datagram.size());
  batches_.push_back(Batch{used_, datagram.size(), datagram.size(), 0});
  used_ += datagram.size();
}

ConnCore::ConnCore(ConnHost& host, Config config) : host_(host), config_(std::move(config)) {}

ConnCore::~ConnCore() = default;

// Fills the callbacks, settings and transport parameters for either side; the caller creates the
// ngtcp2 connection from them. path_ keeps its own copy of both addresses, and ngtcp2 is given
// path_.path.
void ConnCore::init(const ngtcp2_path& path, ngtcp2_callbacks& cb, ngtcp2_settings& s,
                    ngtcp2_transport_params& p, ngtcp2_tstamp now) {
  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  cb = {};
  if (config_.is_server) {
    // A server only receives a client Initial; a client writes its Initial and may receive a
    // Retry.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  // Decrypts and looks for the peer's STOP_SENDING frames (see read()).
  cb.decrypt = ConnCallbacks::decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = ConnCallbacks::rand;
  cb.get_new_connection_id = ConnCallbacks::new_cid;
  cb.remove_connection_id = ConnCallbacks::remove_cid;
  cb.handshake_completed = ConnCallbacks::handshake_completed;
  cb.handshake_confirmed = ConnCallbacks::handshake_confirmed;
  cb.recv_stateless_reset = ConnCallbacks::stateless_reset;
  cb.stream_open = ConnCallbacks::stream_open;
  cb.recv_stream_data = ConnCallbacks::recv_stream_data;
  cb.acked_stream_data_offset = ConnCallbacks::acked;
  cb.stream_close = ConnCallbacks::stream_close;
  cb.stream_reset = ConnCallbacks::stream_reset;

  const TransportSettings& t = config_.transport;
  // The configured idle timeout in milliseconds, as an ngtcp2 duration in nanoseconds: 30000 ms
  // becomes 30000 × NGTCP2_MILLISECONDS.
  const auto idle_timeout =
      static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  // A handshake may take as long as a connection may stay silent: on a lossy path each lost
  // flight costs a growing retransmission timeout, and ngtcp2's own limit (10 s) gives up on
  // handshakes that would complete.
  s.handshake_timeout = idle_timeout;
  // The receive windows become both ngtcp2's window auto-tuning limits and the initial
  // flow-control credit advertised to the peer.
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  // A packet size above kMaxPacket means the path stays inside the host (see
  // Transport::is_host_local).
  if (outbox_.max_packet_ > kMaxPacket) {
    // No shaping to the smallest network size and no probing: the packets stay in the host.
    // The peer's max_udp_payload_size still bounds them.
    s.max_tx_udp_payload_size = outbox_.max_packet_;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  p.max_idle_timeout = idle_timeout;
}

// Attaches a TLS session to the newly made ngtcp2 connection. On any failure the connection
// finishes at once with kInternal, and false tells the caller not to send.
bool ConnCore::finish_start(bool made, const std::vector<std::string>& alpns) {
  if (!made) {
    finish(CloseCause{}, Errc::kInternal);
    return false;
  }
  // Set before the session is made, because the TLS callbacks reach the connection through
  // conn_ref_.
  conn_ref_.get_conn = ConnCallbacks::get_conn;
  conn_ref_.user_data = this;
  auto session = make_tls_session(config_.is_server, *config_.identity, alpns,
                                  &ConnCallbacks::verify_peer, &conn_ref_);
  if (!session) {
    finish(CloseCause{}, Errc::kInternal);
    return false;
  }
  tls_ = std::move(session.value());
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  const auto keep_alive = config_.transport.keep_alive_interval.count();
  // Zero or negative leaves keep-alive off.
  if (keep_alive > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_.get(), static_cast<ngtcp2_duration>(keep_alive) * NGTCP2_MILLISECONDS);
  }
  phase_ = Phase::kHandshaking;
  return true;
}

// `pk` is the client's first Initial, already parsed; `peer`, when given, is the only key
// verify_peer() accepts.
void ConnCore::start_server(const InitialPacket& pk, const ngtcp2_path& path,
                            std::vector<std::string> alpns, ngtcp2_tstamp now,
                            std::optional<EndpointId> peer) {
  if (phase_ != Phase::kStarting) return;  // closed before it started
  expected_peer_ = peer;
  ngtcp2_callbacks cb;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  init(path, cb, s, p, now);
  const ngtcp2_cid scid = random_cid();
  // After a Retry, the client's Initial carries the token and our retry source id as its
  // destination. The original destination id then comes from the token, and the retry id must be
  // echoed back.
  p.original_dcid = pk.validated ? pk.odcid : pk.hd.dcid;
  if (pk.validated) {
    p.retry_scid = pk.hd.dcid;
    p.retry_scid_present = 1;
    // Kept in a member so the token bytes that s.token points at remain valid.
    token_ = pk.token;
    s.token = {token_.data(), token_.size()};
  }
  p.stateless_reset_token_present = 1;
  const auto& secret = config_.reset_secret;
  ngtcp2_conn* raw = nullptr;
  // The stateless reset token for our first id is derived from the endpoint secret. The connection
  // is made only if that succeeds.
  const bool made = ngtcp2_crypto_generate_stateless_reset_token(
                        p.stateless_reset_token, secret.data(), secret.size(), &scid) == 0 &&
                    ngtcp2_conn_server_new(&raw, &pk.hd.scid, &scid, &path_.path, pk.hd.version,
                                           &cb, &s, &p, nullptr, this) == 0;
  if (made) {
    conn_.reset(raw);
    // Both the id the client chose and our own are routed here, so packets under either reach this
    // connection.
    register_cid(pk.hd.dcid);
    register_cid(scid);
  }
  finish_start(made, alpns);
}

void ConnCore::start_client(EndpointId peer, const ngtcp2_path& path,
                            std::vector<std::string> alpns, ngtcp2_tstamp now) {
  // The peer's key is required from the start, so verify_peer() rejects any other key.
  if (phase_ != Phase::kStarting) return;  // closed before it started
  expected_peer_ = peer;
  ngtcp2_callbacks cb;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  init(path, cb, s, p, now);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_conn* raw = nullptr;
  const bool made = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1,
                                           &cb, &s, &p, nullptr, this) == 0;
  if (made) {
    conn_.reset(raw);
    register_cid(scid);
  }
  // A client sends its Initial right away; a server waits for the packets it reads.
  if (finish_start(made, alpns)) flush(now);
}

void ConnCore::abort(std::error_code failure) { finish(CloseCause{}, failure); }

// Returns true only when ngtcp2 accepted the datagram. On false the phase may have changed to
// closing, draining or gone, and in closing one copy of the close packet was queued.
bool ConnCore::read(std::span<const std::uint8_t> datagram, ngtcp2_tstamp now) {
  switch (phase_) {
    case Phase::kHandshaking:
    case Phase::kChecking:
    case Phase::kEstablished:
      break;
    case Phase::kClosing:
      // Answer the peer with our close for as long as the closing period lasts.
      if (!close_packet_.empty()) {
        drain_if_full();
        outbox_.add(close_packet_);
      }
      return false;
    // Starting, draining and gone drop the datagram unread.
    default:
      return false;
  }
  ngtcp2_pkt_info pi{};
  // ngtcp2 answers a peer's STOP_SENDING with RESET_STREAM by itself and tells the sending side
  // nothing; the decrypt callback finds those frames, and their codes reach the writers once
  // ngtcp2 has processed the packet.
  stops_.clear();
  t_reading = this;
  const int rv =
      ngtcp2_conn_read_pkt(conn_.get(), &path_.path, &pi, datagram.data(), datagram.size(), now);
  t_reading = nullptr;
  // Stop codes are applied only when ngtcp2 processed the packet; a packet that failed otherwise
  // may have been rejected after decryption.
  if (rv == 0 || rv == NGTCP2_ERR_DRAINING) {
    for (const auto& s : stops_) on_peer_stop_sending(s.stream_id, s.code);
  }
  if (rv != 0) {
    on_read_error(rv, now);  // always ends in closing, draining or gone
    return false;
  }
  return true;
}

// Runs once after a batch of reads. The check set up by the handshake callbacks runs here, outside
// ngtcp2_conn_read_pkt, because it may write a close packet. Queued opens then get streams, and
// everything pending is written.
void ConnCore::after_reads(ngtcp2_tstamp now) {
  if (check_due_ && phase_ == Phase::kHandshaking) {
    check_due_ = false;
    run_check(now);
  }
  try_open_pending();
  flush(now);
}

// Writes what ngtcp2 and the streams have to send into the outbox; a no-op outside handshaking,
// checking and established.
void ConnCore::flush(ngtcp2_tstamp now) {
  if (phase_ != Phase::kHandshaking && phase_ != Phase::kChecking &&
      phase_ != Phase::kEstablished) {
    return;
  }
  // A server holds its packets (HANDSHAKE_DONE among them) until its after-handshake check
  // has decided, so a rejected client learns of it from the close alone.
  if (config_.is_server && phase_ == Phase::kChecking) return;
  write_streams(now);
  if (phase_ > Phase::kEstablished) return;  // a write failure closed the connection
  // Handshake flights are few and bounded by the amplification limit; pacing them at the
  // initial RTT estimate (333 ms) would hold the client's Finished back by tens of ms.
  if (phase_ == Phase::kEstablished && paced_) ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

// Hands the outbox to the host once it has no room for another packet, then starts it empty.
void ConnCore::drain_if_full() {
  if (outbox_.has_room()) return;
  host_.drain(outbox_);
  outbox_.clear();
}

// The first stream in table order with bytes or a FIN left to send. Write-shut streams and those
// in `skipped`, blocked by flow control in this flush, are passed over.
std::shared_ptr<StreamState> ConnCore::next_sendable(const std::vector<std::int64_t>& skipped) {
  for (auto& [id, st] : streams_) {
    if (st->write_shut || std::find(skipped.begin(), skipped.end(), id) != skipped.end()) continue;
    if (st->sent_offset < st->queued_end || (st->fin_queued && !st->fin_sent)) return st;
  }
  return nullptr;
}

// Loops one packet at a time until ngtcp2 has nothing more or fails. Each turn offers at most one
// stream's next contiguous bytes.
void ConnCore::write_streams(ngtcp2_tstamp now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::int64_t> skipped;  // blocked by flow control for this flush
  // Handshake packets keep to the network size even on a host-local path: without shaping,
  // ngtcp2 pads a client's Initial datagrams to the whole room it is given.
  const std::size_t room = phase_ == Phase::kEstablished ? outbox_.max_packet_ : kMaxPacket;
  for (;;) {
    drain_if_full();
    // A copy: a callback inside ngtcp2 may drop the table's reference.
    auto st = phase_ == Phase::kEstablished ? next_sendable(skipped) : nullptr;
    std::int64_t sid = -1;
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    // With FLAG_MORE, ngtcp2 returns NGTCP2_ERR_WRITE_MORE while the packet still has room, and
    // the loop offers the next stream for the same packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st != nullptr) {
      sid = st->id;
      // chunks_base is the stream offset of the first unacked chunk. Example: chunks of 100 and
      // 200 bytes at base 1000 with sent_offset 1150 skip the first chunk (1000–1100), and the
      // vector starts 50 bytes into the second with 150 bytes.
      std::uint64_t off = st->chunks_base;
      for (auto& c : st->chunks) {
        if (st->sent_offset < off + c.size()) {
          vec.base = c.data() + (st->sent_offset - off);
          vec.len = static_cast<std::size_t>(off + c.size() - st->sent_offset);
          vcnt = 1;
          break;
        }
        off += c.size();
      }
      // The FIN goes with the vector that reaches queued_end. With nothing left to send, vec.len
      // is 0 and the FIN goes alone.
      if (st->fin_queued && st->sent_offset + vec.len == st->queued_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const auto n =
        ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, outbox_.next(), room, &ndatalen,
                                  flags, sid, vcnt ? &vec : nullptr, vcnt, now);
    // ndatalen counts the stream bytes ngtcp2 took, even on NGTCP2_ERR_WRITE_MORE. fin_sent is set
    // only when those bytes reached the end.
    if (st != nullptr && ndatalen >= 0) {
      st->sent_offset += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent_offset == st->queued_end) {
        st->fin_sent = true;
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // The stream is out of credit; other streams may still send in this flush.
    if (st != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      skipped.push_back(sid);
      continue;
    }
    // ngtcp2 will take nothing more for this stream, for example after the peer's STOP_SENDING;
    // write_shut keeps next_sendable() from offering it again.
    if (st != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
      st->write_shut = true;
      continue;
    }
    // Any other error closes the connection with ngtcp2's error mapped to a transport code.
    if (n < 0) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(n), nullptr, 0);
      fail_with_transport(e, make_error_code(Errc::kHandshakeFailed), now);
      return;
    }
    if (n == 0) return;  // nothing more to send, or congestion limited
    // Records the packet ngtcp2 just wrote at outbox_.next().
    outbox_.commit(static_cast<std::size_t>(n));
  }
}

// Closing and draining end at their own deadline. Otherwise ngtcp2's next expiry applies, and with
// no ngtcp2 connection (starting or gone) there is no timer.
ngtcp2_tstamp ConnCore::deadline() const {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDraining) return close_deadline_;
  if (conn_) return ngtcp2_conn_get_expiry(conn_.get());
  return UINT64_MAX;
}

void ConnCore::on_timer(ngtcp2_tstamp now) {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDraining) {
    // Once the period is over the connection is gone, with an empty error code.
    if (now >= close_deadline_) finish(CloseCause{}, std::error_code());
    return;
  }
  if (phase_ != Phase::kHandshaking && phase_ != Phase::kChecking &&
      phase_ != Phase::kEstablished) {
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  // Idle timeout and handshake timeout end the connection silently, with no close packet. Any
  // other expiry error sends a transport close. Otherwise retransmissions or probes that are now
  // due go out.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(CloseCause{CloseCause::Kind::kIdleTimeout, 0, {}}, Errc::kTimedOut);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(CloseCause{}, Errc::kTimedOut);
  } else if (rv != 0) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
    fail_with_transport(e, make_error_code(Errc::kHandshakeFailed), now);
  } else {
    flush(now);
  }
}

// Maps a read failure to how the connection ends.
void ConnCore::on_read_error(int rv, ngtcp2_tstamp now) {
  ngtcp2_connection_close_error e;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed: its code and reason are kept, and a peer application close is reported
      // only when the packet was not a stateless reset.
      ngtcp2_conn_get_connection_close_error(conn_.get(), &e);
      CloseCause cause;
      cause.code = e.error_code;
      cause.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && !reset_received_) {
        cause.kind = CloseCause::Kind::kPeerApplicationClose;
      }
      enter_draining(std::move(cause), Errc::kClosedByPeer, now);
      return;
    }
    // ngtcp2 asks for the connection to be dropped without a close packet.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(CloseCause{}, Errc::kHandshakeFailed);
      return;
    // A TLS failure: the close carries TLS's alert as its transport code.
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &e, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      fail_with_transport(e, Errc::kHandshakeFailed, now);
      return;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      fail_with_transport(e, Errc::kHandshakeFailed, now);
      return;
  }
}

// Checks the finished handshake before any application data flows. There must be a chosen ALPN and
// a proven peer key, and then the host decides. The phase becomes checking first, so decide()
// accepts only a verdict given while the check is pending.
void ConnCore::run_check(ngtcp2_tstamp now) {
  phase_ = Phase::kChecking;
  alpn_ = tls_selected_alpn(tls_.get());
  ngtcp2_connection_close_error e;
  if (alpn_.empty()) {
    // Only a client gets here: a server without an overlap fails inside TLS.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, kAlertNoApplicationProtocol,
                                                                nullptr, 0);
    fail_with_transport(e, Errc::kHandshakeFailed, now);
    return;
  }
  // peer_id_ is set only by verify_peer(); without it no key was proven.
  if (!peer_id_) {
    ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
    fail_with_transport(e, Errc::kHandshakeFailed, now);
    return;
  }
  // An empty result means the verdict comes later, through decide().
  if (auto verdict = host_.check(ConnectionInfo{alpn_, *peer_id_})) {
    decide(std::move(*verdict), now);
  }
}

void ConnCore::decide(HandshakeVerdict v, ngtcp2_tstamp now) {
  // A late verdict for a connection that has since closed is ignored.
  if (phase_ != Phase::kChecking) return;
  if (!v.accept) {
    close(v.code, std::move(v.reason), Errc::kRejectedAfterHandshake, now);
    return;
  }
  phase_ = Phase::kEstablished;
  host_.establish();
  // For a server this sends the packets held back during the check, HANDSHAKE_DONE among them.
  flush(now);
}

void ConnCore::close(std::uint64_t code, std::string reason, std::error_code failure,
                     ngtcp2_tstamp now) {
  // Only the first close counts; later calls, and calls during draining or after gone, change
  // nothing.
  if (phase_ >= Phase::kClosing) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(e, CloseCause{CloseCause::Kind::kLocalClose, code, reason}, failure, now);
}

void ConnCore::fail_with_transport(const ngtcp2_connection_close_error& e, std::error_code failure,
                                   ngtcp2_tstamp now) {
  enter_closing(e, CloseCause{CloseCause::Kind::kOther, e.error_code, {}}, failure, now);
}

// Writes one CONNECTION_CLOSE and keeps it for resending during the closing period. The host
// learns the outcome, and the streams and ngtcp2 state are freed. Without an ngtcp2 connection, or
// if the close cannot be written, the connection ends at once.
void ConnCore::enter_closing(const ngtcp2_connection_close_error& e, CloseCause cause,
                             std::error_code failure, ngtcp2_tstamp now) {
  if (phase_ >= Phase::kClosing) return;
  if (!conn_) {
    finish(std::move(cause), failure);
    return;
  }
  // kMaxPacket bytes on the stack: the close packet is kept to network size even on a host-local
  // path.
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, buf.data(),
                                                    buf.size(), &e, now);
  if (n <= 0) {
    finish(std::move(cause), failure);
    return;
  }
  close_packet_.assign(buf.data(), buf.data() + n);
  drain_if_full();
  outbox_.add(close_packet_);
  // Computed before release_protocol_state(), while the PTO can still be read from conn_;
  // afterwards close_period() would fall back to the minimum.
  close_deadline_ = now + close_period();
  phase_ = Phase::kClosing;
  host_.settle(std::move(cause), failure);
  release_protocol_state();
}

// The peer has closed, so nothing is sent and the connection only waits out the period before
// finish().
void ConnCore::enter_draining(CloseCause cause, std::error_code failure, ngtcp2_tstamp now) {
  if (phase_ >= Phase::kClosing) return;
  close_deadline_ = now + close_period();
  phase_ = Phase::kDraining;
  host_.settle(std::move(cause), failure);
  release_protocol_state();
}

void ConnCore::release_protocol_state() {
  streams_.clear();
  pending_opens_.clear();
  // conn_ is reset before tls_ because ngtcp2 holds the session as its native handle.
  conn_.reset();  // before the TLS session it uses
  tls_.reset();
}

// Ends the connection for good; a second call does nothing. Routes are removed before
// host_.gone(), the last step, after which the host may forget this object.
void ConnCore::finish(CloseCause cause, std::error_code failure) {
  if (phase_ == Phase::kGone) return;
  host_.settle(std::move(cause), failure);
  phase_ = Phase::kGone;
  for (const auto& cid : cids_) host_.remove_route(cid);
  cids_.clear();
  release_protocol_state();
  host_.gone();
}

// Three PTOs clamped to the bounds above; the minimum once conn_ is gone.
ngtcp2_duration ConnCore::close_period() const {
  if (!conn_) return kMinClosePeriod;
  return std::clamp<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_.get()), kMinClosePeriod,
                                     kMaxClosePeriod);
}

// Each id is routed to this connection by the host and remembered here so finish() can remove
// every route.
void ConnCore::register_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  host_.add_route(key);
  cids_.push_back(std::move(key));
}

// Gives each queued open a new bidirectional stream, in order, while the peer's stream limit
// allows. An `abandoned` request is skipped; the flag is read under the host mutex, which its
// waiter also uses.
void ConnCore::try_open_pending() {
  while (!pending_opens_.empty() && phase_ == Phase::kEstablished) {
    auto req = pending_opens_.front();
    {
      std::lock_guard lock(host_.mutex());
      if (req->abandoned) {
        pending_opens_.pop_front();
        continue;
      }
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
    // The request stays at the front and is retried on a later call to this function.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    pending_opens_.pop_front();
    if (rv != 0) continue;  // cannot happen short of memory; the waiter waits for the close
    auto st = std::make_shared<StreamState>(id);
    ngtcp2_conn_set_stream_user_data(conn_.get(), id, st.get());
    streams_.emplace(id, st);
    std::lock_guard lock(host_.mutex());
    // Checked again: the waiter may have given up while the stream was being made.
    if (req->abandoned) {
      // Nobody will take it: release it as a dropped handle pair would.
      st->send_closed = true;
      st->rx_stopped = true;
      // Code 0 closes both directions of the stream nobody holds.
      ngtcp2_conn_shutdown_stream(conn_.get(), id, 0);
      continue;
    }
    req->stream = std::move(st);
    host_.notify_locked();
  }
}

// Outside established, the request is dropped without a stream.
void ConnCore::open(std::shared_ptr<OpenRequest> req, ngtcp2_tstamp now) {
  if (phase_ != Phase::kEstablished) return;  // the waiter sees the close
  pending_opens_.push_back(std::move(req));
  try_open_pending();
  flush(now);
}

// Queues `bytes` for sending and writes them out as far as flow control allows.
void ConnCore::write(const std::shared_ptr<StreamState>& st, std::vector<std::uint8_t> bytes,
                     ngtcp2_tstamp now) {
  const auto n = bytes.size();
  // Bytes that will never be sent are released from `buffered` at once so a blocked writer wakes.
  // The min keeps the count from wrapping: 100 buffered minus 300 gives 0.
  if (st->write_shut || !conn_) {
    std::lock_guard lock(host_.mutex());
    st->buffered -= std::min<std::uint64_t>(st->buffered, n);
    host_.notify_locked();
    return;
  }
  st->chunks.push_back(std::move(bytes));
  st->queued_end += n;
  flush(now);
}

void ConnCore::finish_stream(const std::shared_ptr<StreamState>& st, ngtcp2_tstamp now) {
  // The FIN goes out with the last queued bytes, or alone, from write_streams().
  st->fin_queued = true;
  flush(now);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code,
                            ngtcp2_tstamp now) {
  // Does nothing once writing is shut or the protocol state is gone; otherwise drops unsent bytes
  // and tells ngtcp2 to reset the send side with `code`.
  if (!conn_ || st->write_shut) return;
  st->write_shut = true;
  st->chunks.clear();
  ngtcp2_conn_shutdown_stream_write(conn_.get(), st->id, code);
  flush(now);
}

void ConnCore::stop_stream(const std::shared_ptr<StreamState>& st, std::uint64_t code,
                           std::size_t unread, ngtcp2_tstamp now) {
  if (!conn_) return;
  ngtcp2_conn_shutdown_stream_read(conn_.get(), st->id, code);
  // The `unread` bytes the reader never took give their connection-level credit back, so they do
  // not shrink the connection window for good.
  ngtcp2_conn_extend_max_offset(conn_.get(), unread);
  flush(now);
}

// Returns the reader's consumed bytes to the peer as stream and connection credit. The count is
// taken and zeroed under the host mutex, and credit_posted is cleared so the reader can post
// again.
void ConnCore::return_credit(const std::shared_ptr<StreamState>& st, ngtcp2_tstamp now) {
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(host_.mutex());
    bytes = std::exchange(st->credit, 0);
    st->credit_posted = false;
  }
  if (!conn_) return;
  // The peer may send more as the reader takes bytes, so a slow reader holds it back.
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), st->id, bytes);
  ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
  flush(now);
}

// Applies a STOP_SENDING found by the decrypt scan: no more of our bytes go out, the first code is
// kept for the writer, and buffered drops to 0 so a waiting writer wakes.
void ConnCore::on_peer_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& st = *it->second;
  // ngtcp2 answers with RESET_STREAM itself; nothing more of ours goes out.
  st.write_shut = true;
  st.chunks.clear();
  std::lock_guard lock(host_.mutex());
  if (!st.stop_code) st.stop_code = code;
  st.buffered = 0;
  host_.notify_locked();
}

// Called for each stream the peer opens; the table holds one reference and the host receives
// another.
int ConnCore::stream_opened(ngtcp2_conn* conn, std::int64_t id) {
  auto st = std::make_shared<StreamState>(id);
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  streams_.emplace(id, st);
  host_.incoming(std::move(st));
  return 0;
}

// Appends received bytes for the reader under the host mutex. The FIN is recorded even when data
// is discarded.
int ConnCore::stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                          const std::uint8_t* data, std::size_t datalen, StreamState* st) {
  if (st == nullptr) return 0;
  bool discard = false;
  {
    std::lock_guard lock(host_.mutex());
    discard = st->rx_stopped || st->reset_code.has_value();
    if (!discard) st->rx.append(data, datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
    host_.notify_locked();
  }
  // Discarded bytes give their credit back at once, since no reader will ever return it.
  if (discard) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
  }
  return 0;
}

// Frees each chunk that lies wholly below the acked end and keeps up to kMaxSpareChunks of them.
// Example: base 0, chunks of 100 and 200, acked end 150: the first goes and the base becomes 100;
// the second (100–300) stays.
int ConnCore::stream_acked(std::uint64_t offset, std::uint64_t datalen, StreamState* st) {
  if (st == nullptr) return 0;
  const std::uint64_t acked_end = offset + datalen;
  std::lock_guard lock(host_.mutex());
  while (!st->chunks.empty() && st->chunks_base + st->chunks.front().size() <= acked_end) {
    st->chunks_base += st->chunks.front().size();
    if (st->spare_chunks.size() < StreamState::kMaxSpareChunks) {
      st->spare_chunks.push_back(std::move(st->chunks.front()));
    }
    st->chunks.pop_front();
  }
  // The min keeps `buffered` from wrapping below zero.
  st->buffered -= std::min(st->buffered, datalen);
  host_.notify_locked();
  return 0;
}

int ConnCore::stream_closed(ngtcp2_conn* conn, std::int64_t id, StreamState* st) {
  if (st != nullptr) {
    std::lock_guard lock(host_.mutex());
    st->closed = true;
    host_.notify_locked();
  }
  // A peer-opened stream that closes makes room for the peer to open another.
  const bool opened_by_peer = (id & 1) == (config_.is_server ? 0 : 1);
  if (opened_by_peer) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  streams_.erase(id);
  return 0;
}

// The peer reset its send side: unread bytes are thrown away, and the first reset code is kept for
// the reader.
int ConnCore::stream_reset(ngtcp2_conn* conn, std::uint64_t code, StreamState* st) {
  if (st == nullptr) return 0;
  std::size_t unread = 0;
  {
    std::lock_guard lock(host_.mutex());
    if (!st->reset_code) st->reset_code = code;
    unread = st->rx.size();
    st->rx.clear();
    host_.notify_locked();
  }
  // Only the connection window gets the thrown-away bytes back; the stream takes no more data.
  ngtcp2_conn_extend_max_offset(conn, unread);
  return 0;
}

int ConnCore::decrypted(std::span<const std::uint8_t> payload) {
  find_stop_sending(payload, stops_);
  return 0;
}

int ConnCore::handshake_completed() {
  // A server's handshake is confirmed once complete; a client waits for HANDSHAKE_DONE, so
  // its checks run only once the server has accepted its key.
  if (config_.is_server) check_due_ = true;
  return 0;
}

int ConnCore::handshake_confirmed() {
  if (!config_.is_server) check_due_ = true;
  return 0;
}

// A random id of the requested length whose reset token is derived from the endpoint secret, like
// the first one in start_server(). It is routed here before ngtcp2 offers it to the peer.
int ConnCore::new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  const auto& secret = config_.reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  register_cid(*cid);
  return 0;
}

// Removes the route and forgets the id, so finish() does not remove it again.
int ConnCore::cid_removed(const ngtcp2_cid* cid) {
  const auto key = cid_key(*cid);
  host_.remove_route(key);
  std::erase(cids_, key);
  return 0;
}

int ConnCore::stateless_reset() {
  // Marks that the peer's close came as a stateless reset; on_read_error() then reports no peer
  // application close.
  reset_received_ = true;
  return 0;
}

int ConnCore::verify_peer(gnutls_session_t session) {
  auto key = tls_peer_key(session);
  // GnuTLS has checked the peer's handshake signature by now, so the key is proven.
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  // When a peer was named in advance, any other key fails the handshake.
  if (expected_peer_ && *key != *expected_peer_) return GNUTLS_E_CERTIFICATE_ERROR;
  peer_id_ = *key;
  return 0;
}

}  // namespace mesh
