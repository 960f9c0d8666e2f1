// One QUIC connection on its strand.
#include "quic/conn_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace mesh {
namespace {

// Room for the largest packet ngtcp2 writes (it probes up to 1452 bytes).
constexpr std::size_t kMaxPacket = 1500;
// TLS alert no_application_protocol (RFC 7301).
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// Bounds of the closing and draining periods (three PTOs).
constexpr ngtcp2_duration kMinClosePeriod = 10 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kMaxClosePeriod = 1 * NGTCP2_SECONDS;

ConnState* from(void* user_data) { return static_cast<ConnState*>(user_data); }

// Where the decrypt callback, which has no user data, puts the STOP_SENDING frames of the
// packet that the connection on this thread is reading; null outside ngtcp2_conn_read_pkt.
thread_local std::vector<StopSending>* t_stops = nullptr;

}  // namespace

UserRef::~UserRef() {
  if (auto c = conn.lock()) c->close(0, std::string());
}

ConnState::ConnState(std::shared_ptr<EndpointCore> core, bool is_server)
    : core_(std::move(core)),
      is_server_(is_server),
      strand_(core_->paths->strand()),
      alarm_(core_->clock->make_alarm(strand_)) {}

ConnState::~ConnState() = default;

void ConnState::init_callbacks(ngtcp2_callbacks& cb) const {
  cb = {};
  if (is_server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  // Decrypts and looks for the peer's STOP_SENDING frames (see read_datagram).
  cb.decrypt = on_decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stateless_reset = on_stateless_reset;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
}

void ConnState::init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  const TransportSettings& t = core_->transport;
  ngtcp2_settings_default(&s);
  s.initial_ts = core_->clock->now();
  // A handshake may take as long as a connection may stay silent: on a lossy path each lost
  // flight costs a growing retransmission timeout, and ngtcp2's own limit (10 s) gives up on
  // handshakes that would complete.
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

bool ConnState::finish_init(std::vector<std::string> alpns) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  auto session =
      make_tls_session(is_server_, *core_->identity, alpns, &ConnState::verify_peer, &conn_ref_);
  if (!session) return false;
  tls_ = std::move(session.value());
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  const auto keep_alive = core_->transport.keep_alive_interval.count();
  if (keep_alive > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_.get(), static_cast<ngtcp2_duration>(keep_alive) * NGTCP2_MILLISECONDS);
  }
  return true;
}

void ConnState::start_server(std::shared_ptr<AttemptState> attempt,
                             std::vector<Datagram> datagrams) {
  asio::post(strand_, [self = shared_from_this(), attempt = std::move(attempt),
                       datagrams = std::move(datagrams)]() mutable {
    const InitialPacket& pk = attempt->packet;
    self->core_->paths->path_of(datagrams.front(), self->path_);
    ngtcp2_callbacks cb;
    self->init_callbacks(cb);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    self->init_settings(s, p);
    const ngtcp2_cid scid = random_cid();
    p.original_dcid = pk.validated ? pk.odcid : pk.hd.dcid;
    if (pk.validated) {
      p.retry_scid = pk.hd.dcid;
      p.retry_scid_present = 1;
      self->token_ = pk.token;
      s.token = {self->token_.data(), self->token_.size()};
    }
    p.stateless_reset_token_present = 1;
    const auto& secret = self->core_->reset_secret;
    ngtcp2_conn* raw = nullptr;
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0 ||
        ngtcp2_conn_server_new(&raw, &pk.hd.scid, &scid, &self->path_.stable.path,
                               pk.hd.version, &cb, &s, &p, nullptr, self.get()) != 0) {
      self->finish(CloseCause{}, Errc::kInternal);
      return;
    }
    self->conn_.reset(raw);
    self->register_cid(pk.hd.dcid);
    self->register_cid(scid);
    if (!self->finish_init(self->core_->alpns)) {
      self->finish(CloseCause{}, Errc::kInternal);
      return;
    }
    self->phase_ = Phase::kHandshaking;
    self->publish_path();
    std::vector<PacketView> views;
    views.reserve(datagrams.size());
    for (const auto& d : datagrams) views.push_back(PacketView::of(d));
    self->receive(views);
  });
}

void ConnState::start_client(EndpointId peer, std::vector<IpAddr> remotes,
                             std::vector<std::string> alpns) {
  asio::post(strand_, [self = shared_from_this(), peer, remotes = std::move(remotes),
                       alpns = std::move(alpns)]() mutable {
    self->expected_peer_ = peer;
    if (!self->core_->paths->make_path(remotes, self->path_)) {
      self->finish(CloseCause{}, Errc::kNoUsableAddress);
      return;
    }
    ngtcp2_callbacks cb;
    self->init_callbacks(cb);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    self->init_settings(s, p);
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_conn* raw = nullptr;
    if (ngtcp2_conn_client_new(&raw, &dcid, &scid, &self->path_.stable.path, NGTCP2_PROTO_VER_V1,
                               &cb, &s, &p, nullptr, self.get()) != 0) {
      self->finish(CloseCause{}, Errc::kInternal);
      return;
    }
    self->conn_.reset(raw);
    self->register_cid(scid);
    if (!self->finish_init(std::move(alpns))) {
      self->finish(CloseCause{}, Errc::kInternal);
      return;
    }
    self->phase_ = Phase::kHandshaking;
    self->publish_path();
    self->flush();
  });
}

void ConnState::close(std::uint64_t code, std::string reason, std::error_code failure) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason), failure] {
    self->local_close(code, reason, failure);
  });
}

void ConnState::receive(std::span<const PacketView> packets) {
  // One flush for the lot: acknowledgements and data go out once per batch.
  for (const auto& p : packets) {
    if (!read_datagram(p)) return;
  }
  after_io();
}

bool ConnState::read_datagram(const PacketView& d) {
  switch (phase_) {
    case Phase::kHandshaking:
    case Phase::kChecking:
    case Phase::kEstablished:
      break;
    case Phase::kClosing:
      // Answer the peer with our close for as long as the closing period lasts.
      if (!close_packet_.empty()) core_->paths->send(path_, close_packet_);
      return false;
    default:
      return false;
  }
  ngtcp2_pkt_info pi{};
  // ngtcp2 answers a peer's STOP_SENDING with RESET_STREAM by itself and tells the sending side
  // nothing; the decrypt callback finds those frames, and their codes reach the writers once
  // ngtcp2 has processed the packet.
  stops_.clear();
  t_stops = &stops_;
  // The connection always sees its stable path; the path layer owns the real one.
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_.stable.path, &pi, d.bytes.data(),
                                      d.bytes.size(), core_->clock->now());
  t_stops = nullptr;
  if (rv == 0 || rv == NGTCP2_ERR_DRAINING) {
    for (const auto& s : stops_) on_peer_stop_sending(s.stream_id, s.code);
  }
  if (rv != 0) {
    on_read_error(rv);
    return phase_ <= Phase::kEstablished;
  }
  if (!path_.candidates.empty()) {
    // The first candidate address whose packet the connection accepted carries it from now on.
    for (const auto& c : path_.candidates) {
      if (c.remote == *d.remote && c.socket == d.socket) {
        path_.remote = c.remote;
        path_.socket = c.socket;
        path_.candidates.clear();
        publish_path();
        break;
      }
    }
  }
  return true;
}

void ConnState::after_io() {
  if (check_due_ && phase_ == Phase::kHandshaking) {
    check_due_ = false;
    run_check();
  }
  try_open_pending();
  flush();
}

void ConnState::flush() {
  if (phase_ != Phase::kHandshaking && phase_ != Phase::kChecking &&
      phase_ != Phase::kEstablished) {
    return;
  }
  // A server holds its packets (HANDSHAKE_DONE among them) until its after-handshake check
  // has decided, so a rejected client learns of it from the close alone.
  if (!(is_server_ && phase_ == Phase::kChecking)) {
    const ngtcp2_tstamp ts = core_->clock->now();
    write_streams_and_flush(ts);
    if (phase_ > Phase::kEstablished) return;  // a write failure closed the connection
    // Handshake flights are few and bounded by the amplification limit; pacing them at the
    // initial RTT estimate (333 ms) would hold the client's Finished back by tens of ms.
    // Pacing spares the queues of a network path; a loopback path has none to spare (the
    // congestion window still bounds a burst), and there its waits cost a timer and a thread
    // wake-up per burst.
    if (phase_ == Phase::kEstablished && !path_.remote.address().is_loopback()) {
      ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
    }
  }
  arm_timer();
}

std::shared_ptr<StreamState> ConnState::next_sendable(const std::vector<std::int64_t>& skipped) {
  for (auto& [id, st] : streams_) {
    if (st->write_shut || std::find(skipped.begin(), skipped.end(), id) != skipped.end()) continue;
    if (st->sent_offset < st->queued_end || (st->fin_queued && !st->fin_sent)) return st;
  }
  return nullptr;
}

void ConnState::write_streams_and_flush(ngtcp2_tstamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::int64_t> skipped;  // blocked by flow control for this flush
  // Packets go out in batches of equal-size datagrams (the last may be shorter), one system
  // call per batch.
  if (tx_.empty()) tx_.resize(PathLayer::kMaxSegments * kMaxPacket);
  std::size_t used = 0, segment = 0, count = 0;
  auto send_batch = [&] {
    if (used > 0) core_->paths->send_segments(path_, std::span(tx_.data(), used), segment);
    used = segment = count = 0;
  };
  for (;;) {
    if (tx_.size() - used < kMaxPacket) send_batch();
    std::uint8_t* buf = tx_.data() + used;
    const std::size_t size = kMaxPacket;
    // A copy: a callback inside ngtcp2 may drop the table's reference.
    auto st = phase_ == Phase::kEstablished ? next_sendable(skipped) : nullptr;
    std::int64_t sid = -1;
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st != nullptr) {
      sid = st->id;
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
      if (st->fin_queued && st->sent_offset + vec.len == st->queued_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, buf, size, &ndatalen,
                                             flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
    if (st != nullptr && ndatalen >= 0) {
      st->sent_offset += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent_offset == st->queued_end) {
        st->fin_sent = true;
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (st != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      skipped.push_back(sid);
      continue;
    }
    if (st != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
      st->write_shut = true;
      continue;
    }
    if (n < 0) {
      send_batch();
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(n), nullptr,
                                                               0);
      fail_with_transport(e, make_error_code(Errc::kHandshakeFailed));
      return;
    }
    if (n == 0) break;  // nothing more to send, or congestion limited
    const auto len = static_cast<std::size_t>(n);
    if (count > 0 && len > segment) {
      // Too long to join the batch: send the batch, then start a new one with this packet.
      const std::size_t kept = used;
      core_->paths->send_segments(path_, std::span(tx_.data(), kept), segment);
      std::memmove(tx_.data(), tx_.data() + kept, len);
      used = segment = count = 0;
    }
    if (count == 0) segment = len;
    used += len;
    ++count;
    if (len < segment || count == PathLayer::kMaxSegments ||
        used + segment > PathLayer::kMaxBatchBytes) {
      send_batch();
    }
  }
  send_batch();
}

void ConnState::arm_timer() {
  ngtcp2_tstamp expiry = UINT64_MAX;
  if (phase_ == Phase::kClosing || phase_ == Phase::kDraining) {
    expiry = close_deadline_;
  } else if (conn_) {
    expiry = ngtcp2_conn_get_expiry(conn_.get());
  }
  // Reprogramming the timer costs a system call; a wait that fires no later than needed is
  // kept, and on_timer() re-arms when it fires early.
  if (expiry == UINT64_MAX || (timer_pending_ && timer_at_ <= expiry)) return;
  timer_at_ = expiry;
  timer_pending_ = true;
  alarm_->arm(expiry, [self = shared_from_this()] {
    self->timer_pending_ = false;
    self->on_timer();
  });
}

void ConnState::on_timer() {
  if (phase_ == Phase::kClosing || phase_ == Phase::kDraining) {
    if (core_->clock->now() >= close_deadline_) {
      finish(CloseCause{}, std::error_code());
    } else {
      arm_timer();
    }
    return;
  }
  if (phase_ != Phase::kHandshaking && phase_ != Phase::kChecking &&
      phase_ != Phase::kEstablished) {
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), core_->clock->now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(CloseCause{CloseCause::Kind::kIdleTimeout, 0, {}}, Errc::kTimedOut);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(CloseCause{}, Errc::kTimedOut);
  } else if (rv != 0) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
    fail_with_transport(e, make_error_code(Errc::kHandshakeFailed));
  } else {
    flush();
  }
}

void ConnState::on_read_error(int rv) {
  ngtcp2_connection_close_error e;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_conn_get_connection_close_error(conn_.get(), &e);
      CloseCause cause;
      cause.code = e.error_code;
      cause.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && !reset_received_) {
        cause.kind = CloseCause::Kind::kPeerApplicationClose;
      }
      enter_draining(std::move(cause), Errc::kClosedByPeer);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(CloseCause{}, Errc::kHandshakeFailed);
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &e, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      fail_with_transport(e, Errc::kHandshakeFailed);
      return;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      fail_with_transport(e, Errc::kHandshakeFailed);
      return;
  }
}

void ConnState::run_check() {
  phase_ = Phase::kChecking;
  alpn_ = tls_selected_alpn(tls_.get());
  ngtcp2_connection_close_error e;
  if (alpn_.empty()) {
    // Only a client gets here: a server without an overlap fails inside TLS.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, kAlertNoApplicationProtocol,
                                                                nullptr, 0);
    fail_with_transport(e, Errc::kHandshakeFailed);
    return;
  }
  if (!peer_id_) {
    ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_PROTOCOL_VIOLATION, nullptr, 0);
    fail_with_transport(e, Errc::kHandshakeFailed);
    return;
  }
  if (!core_->hooks) {
    on_verdict(HandshakeVerdict::accepted());
    return;
  }
  ConnectionInfo info{alpn_, *peer_id_};
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), hooks = core_->hooks,
       info = std::move(info)]() -> asio::awaitable<void> {
        HandshakeVerdict verdict;
        try {
          verdict = co_await hooks->after_handshake(info);
        } catch (...) {
          // A check that fails to decide rejects.
          verdict = HandshakeVerdict::rejected(0, std::string());
        }
        self->on_verdict(std::move(verdict));
      },
      asio::detached);  // the body catches everything
}

void ConnState::on_verdict(HandshakeVerdict v) {
  if (phase_ != Phase::kChecking) return;
  if (!v.accept) {
    local_close(v.code, std::move(v.reason), Errc::kRejectedAfterHandshake);
    return;
  }
  phase_ = Phase::kEstablished;
  {
    std::lock_guard lock(cond_.mutex());
    established_ = true;
    cond_.notify_all();
  }
  flush();
}

void ConnState::local_close(std::uint64_t code, std::string reason, std::error_code failure) {
  if (phase_ >= Phase::kClosing) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(e, CloseCause{CloseCause::Kind::kLocalClose, code, reason}, failure);
}

void ConnState::fail_with_transport(const ngtcp2_connection_close_error& e,
                                    std::error_code failure) {
  enter_closing(e, CloseCause{CloseCause::Kind::kOther, e.error_code, {}}, failure);
}

void ConnState::enter_closing(const ngtcp2_connection_close_error& e, CloseCause cause,
                              std::error_code failure) {
  if (phase_ >= Phase::kClosing) return;
  if (!conn_) {
    finish(std::move(cause), failure);
    return;
  }
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, buf.data(),
                                                    buf.size(), &e, core_->clock->now());
  if (n <= 0) {
    finish(std::move(cause), failure);
    return;
  }
  close_packet_.assign(buf.data(), buf.data() + n);
  core_->paths->send(path_, close_packet_);
  close_deadline_ = core_->clock->now() + close_period();
  phase_ = Phase::kClosing;
  settle(std::move(cause), failure);
  arm_timer();
}

void ConnState::enter_draining(CloseCause cause, std::error_code failure) {
  if (phase_ >= Phase::kClosing) return;
  close_deadline_ = core_->clock->now() + close_period();
  phase_ = Phase::kDraining;
  settle(std::move(cause), failure);
  arm_timer();
}

void ConnState::finish(CloseCause cause, std::error_code failure) {
  if (phase_ == Phase::kGone) return;
  settle(std::move(cause), failure);
  phase_ = Phase::kGone;
  alarm_->cancel();
  timer_pending_ = false;
  for (const auto& cid : cids_) core_->paths->remove_route(cid);
  cids_.clear();
  streams_.clear();
  pending_opens_.clear();
  {
    std::lock_guard lock(path_state_->cond.mutex());
    path_state_->end_locked();
  }
  conn_.reset();  // before the TLS session it uses
  tls_.reset();
  core_->remove_conn(this);
}

void ConnState::settle(std::optional<CloseCause> cause, std::error_code failure) {
  std::lock_guard lock(cond_.mutex());
  if (!cause_ && cause) cause_ = std::move(cause);
  if (!established_ && !failure_) failure_ = failure ? failure : make_error_code(Errc::kAbandoned);
  cond_.notify_all();
}

ngtcp2_duration ConnState::close_period() const {
  if (!conn_) return kMinClosePeriod;
  return std::clamp<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_.get()), kMinClosePeriod,
                                     kMaxClosePeriod);
}

void ConnState::register_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  core_->paths->add_route(key, weak_from_this());
  cids_.push_back(std::move(key));
}

void ConnState::publish_path() {
  if (!path_.candidates.empty()) return;  // nothing is selected until a candidate answers
  std::uint64_t id = 0;
  while (id < known_remotes_.size() && known_remotes_[id] != path_.remote) ++id;
  if (id == known_remotes_.size()) known_remotes_.push_back(path_.remote);
  std::lock_guard lock(path_state_->cond.mutex());
  path_state_->select_locked(PathInfo{id, path_.remote});
}

BiStream ConnState::make_bi(std::shared_ptr<ConnState> self, std::shared_ptr<StreamState> st) {
  return BiStream{SendStream(self, st), RecvStream(self, st)};
}

asio::awaitable<Result<BiStream>> ConnState::open_bi(std::shared_ptr<ConnState> self) {
  auto req = std::make_shared<OpenRequest>();
  asio::post(self->strand_, [self, req] {
    if (self->phase_ != Phase::kEstablished) return;  // the waiter sees the close
    self->pending_opens_.push_back(req);
    self->try_open_pending();
    self->flush();
  });
  auto [ec] = co_await self->cond_.async_wait(
      [p = self.get(), r = req.get()] { return r->stream || p->cause_.has_value(); },
      asio::experimental::as_tuple(asio::use_awaitable));
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(self->cond_.mutex());
    req->abandoned = true;
    st = req->stream;
  }
  if (st && !ec) co_return make_bi(self, std::move(st));
  if (st) make_bi(self, std::move(st));  // released at once: the waiter has gone
  if (ec) co_return Errc::kCancelled;
  co_return Errc::kConnectionLost;
}

asio::awaitable<Result<BiStream>> ConnState::accept_bi(std::shared_ptr<ConnState> self) {
  auto [ec] = co_await self->cond_.async_wait(
      [p = self.get()] { return !p->incoming_streams_.empty() || p->cause_.has_value(); },
      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Errc::kCancelled;
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(self->cond_.mutex());
    if (self->cause_ || self->incoming_streams_.empty()) co_return Errc::kConnectionLost;
    st = std::move(self->incoming_streams_.front());
    self->incoming_streams_.pop_front();
  }
  co_return make_bi(self, std::move(st));
}

void ConnState::try_open_pending() {
  while (!pending_opens_.empty() && phase_ == Phase::kEstablished) {
    auto req = pending_opens_.front();
    {
      std::lock_guard lock(cond_.mutex());
      if (req->abandoned) {
        pending_opens_.pop_front();
        continue;
      }
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer allows more
    pending_opens_.pop_front();
    if (rv != 0) continue;  // cannot happen short of memory; the waiter waits for the close
    auto st = std::make_shared<StreamState>(id);
    ngtcp2_conn_set_stream_user_data(conn_.get(), id, st.get());
    streams_.emplace(id, st);
    std::lock_guard lock(cond_.mutex());
    if (req->abandoned) {
      // Nobody will take it: release it as a dropped handle pair would.
      st->send_closed = true;
      st->rx_stopped = true;
      ngtcp2_conn_shutdown_stream(conn_.get(), id, 0);
      continue;
    }
    req->stream = std::move(st);
    cond_.notify_all();
  }
}

void ConnState::queue_write(std::shared_ptr<StreamState> st, std::vector<std::uint8_t> bytes) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st),
                       bytes = std::move(bytes)]() mutable {
    const auto n = bytes.size();
    if (st->write_shut || !self->conn_) {
      std::lock_guard lock(self->cond_.mutex());
      st->buffered -= std::min<std::uint64_t>(st->buffered, n);
      self->cond_.notify_all();
      return;
    }
    st->chunks.push_back(std::move(bytes));
    st->queued_end += n;
    self->flush();
  });
}

void ConnState::finish_stream(std::shared_ptr<StreamState> st) {
  {
    std::lock_guard lock(cond_.mutex());
    if (st->send_closed) return;
    st->send_closed = true;
    cond_.notify_all();
  }
  asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
    st->fin_queued = true;
    self->flush();
  });
}

void ConnState::reset_stream(std::shared_ptr<StreamState> st, std::uint64_t code) {
  {
    std::lock_guard lock(cond_.mutex());
    if (st->send_closed && st->buffered == 0) return;  // finished and delivered, or reset
    st->send_closed = true;
    st->buffered = 0;
    cond_.notify_all();
  }
  asio::post(strand_, [self = shared_from_this(), st = std::move(st), code] {
    if (!self->conn_ || st->write_shut) return;
    st->write_shut = true;
    st->chunks.clear();
    ngtcp2_conn_shutdown_stream_write(self->conn_.get(), st->id, code);
    self->flush();
  });
}

void ConnState::stop_stream(std::shared_ptr<StreamState> st, std::uint64_t code) {
  std::size_t unread = 0;
  {
    std::lock_guard lock(cond_.mutex());
    if (st->rx_stopped || st->reset_code) return;
    st->rx_stopped = true;
    unread = st->rx.size();
    st->rx.clear();
    cond_.notify_all();
  }
  asio::post(strand_, [self = shared_from_this(), st = std::move(st), code, unread] {
    if (!self->conn_) return;
    ngtcp2_conn_shutdown_stream_read(self->conn_.get(), st->id, code);
    ngtcp2_conn_extend_max_offset(self->conn_.get(), unread);
    self->flush();
  });
}

void ConnState::return_credit(std::shared_ptr<StreamState> st) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(self->cond_.mutex());
      bytes = std::exchange(st->credit, 0);
      st->credit_posted = false;
    }
    if (!self->conn_) return;
    // The peer may send more as the reader takes bytes, so a slow reader holds it back.
    ngtcp2_conn_extend_max_stream_offset(self->conn_.get(), st->id, bytes);
    ngtcp2_conn_extend_max_offset(self->conn_.get(), bytes);
    self->flush();
  });
}

void ConnState::release_send(std::shared_ptr<StreamState> st) {
  bool finish = false;
  {
    std::lock_guard lock(cond_.mutex());
    st->send_released = true;
    finish = !st->send_closed && !st->stop_code && !cause_;
  }
  if (finish) finish_stream(std::move(st));
}

void ConnState::release_recv(std::shared_ptr<StreamState> st) {
  bool stop = false;
  {
    std::lock_guard lock(cond_.mutex());
    st->recv_released = true;
    stop = !st->rx_stopped && !st->rx_fin && !st->reset_code && !cause_;
  }
  if (stop) stop_stream(std::move(st), 0);
}

void ConnState::on_peer_stop_sending(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& st = *it->second;
  // ngtcp2 answers with RESET_STREAM itself; nothing more of ours goes out.
  st.write_shut = true;
  st.chunks.clear();
  std::lock_guard lock(cond_.mutex());
  if (!st.stop_code) st.stop_code = code;
  st.buffered = 0;
  cond_.notify_all();
}

int ConnState::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  try {
    ConnState* self = from(user_data);
    auto st = std::make_shared<StreamState>(id);
    ngtcp2_conn_set_stream_user_data(conn, id, st.get());
    self->streams_.emplace(id, st);
    std::lock_guard lock(self->cond_.mutex());
    self->incoming_streams_.push_back(std::move(st));
    self->cond_.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ConnState::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                                   void* user_data, void* stream_data) {
  try {
    ConnState* self = from(user_data);
    auto* st = static_cast<StreamState*>(stream_data);
    if (st == nullptr) return 0;
    bool discard = false;
    {
      std::lock_guard lock(self->cond_.mutex());
      discard = st->rx_stopped || st->reset_code.has_value();
      if (!discard) st->rx.append(data, datalen);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
      self->cond_.notify_all();
    }
    if (discard) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ConnState::on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t datalen,
                        void* user_data, void* stream_data) {
  ConnState* self = from(user_data);
  auto* st = static_cast<StreamState*>(stream_data);
  if (st == nullptr) return 0;
  const std::uint64_t acked_end = offset + datalen;
  std::lock_guard lock(self->cond_.mutex());
  while (!st->chunks.empty() && st->chunks_base + st->chunks.front().size() <= acked_end) {
    st->chunks_base += st->chunks.front().size();
    if (st->spare_chunks.size() < StreamState::kMaxSpareChunks) {
      st->spare_chunks.push_back(std::move(st->chunks.front()));
    }
    st->chunks.pop_front();
  }
  st->buffered -= std::min(st->buffered, datalen);
  self->cond_.notify_all();
  return 0;
}

int ConnState::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                               void* user_data, void* stream_data) {
  try {
    ConnState* self = from(user_data);
    if (auto* st = static_cast<StreamState*>(stream_data)) {
      std::lock_guard lock(self->cond_.mutex());
      st->closed = true;
      self->cond_.notify_all();
    }
    // A peer-opened stream that closes makes room for the peer to open another.
    const bool opened_by_peer = (id & 1) == (self->is_server_ ? 0 : 1);
    if (opened_by_peer) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    self->streams_.erase(id);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ConnState::on_stream_reset(ngtcp2_conn* conn, std::int64_t, std::uint64_t, std::uint64_t code,
                               void* user_data, void* stream_data) {
  ConnState* self = from(user_data);
  auto* st = static_cast<StreamState*>(stream_data);
  if (st == nullptr) return 0;
  std::size_t unread = 0;
  {
    std::lock_guard lock(self->cond_.mutex());
    if (!st->reset_code) st->reset_code = code;
    unread = st->rx.size();
    st->rx.clear();
    self->cond_.notify_all();
  }
  ngtcp2_conn_extend_max_offset(conn, unread);
  return 0;
}

int ConnState::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void*) {
  return 0;  // after_io() retries the waiting opens
}

int ConnState::on_decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                          const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                          std::size_t ciphertextlen, const std::uint8_t* nonce,
                          std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                          noncelen, aad, aadlen);
  if (rv == 0 && t_stops != nullptr && ciphertextlen >= aead->max_overhead) {
    try {
      find_stop_sending({dest, ciphertextlen - aead->max_overhead}, *t_stops);
    } catch (...) {
      // Out of memory: this packet's stop codes are lost; a writer of such a stream sees its
      // writes fail only once the stream closes, and without the code.
    }
  }
  return rv;
}

int ConnState::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  // A server's handshake is confirmed once complete; a client waits for HANDSHAKE_DONE, so
  // its checks run only once the server has accepted its key.
  if (from(user_data)->is_server_) from(user_data)->check_due_ = true;
  return 0;
}

int ConnState::on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  if (!from(user_data)->is_server_) from(user_data)->check_due_ = true;
  return 0;
}

int ConnState::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user_data) {
  try {
    ConnState* self = from(user_data);
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    const auto& secret = self->core_->reset_secret;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->register_cid(*cid);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ConnState::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  try {
    ConnState* self = from(user_data);
    const auto key = cid_key(*cid);
    self->core_->paths->remove_route(key);
    std::erase(self->cids_, key);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ConnState::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
  from(user_data)->reset_received_ = true;
  return 0;
}

void ConnState::on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, destlen);
}

ngtcp2_conn* ConnState::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return from(ref->user_data)->conn_.get();
}

int ConnState::verify_peer(gnutls_session_t session) {
  try {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    ConnState* self = from(ref->user_data);
    auto key = tls_peer_key(session);
    // GnuTLS has checked the peer's handshake signature by now, so the key is proven.
    if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
    if (self->expected_peer_ && *key != *self->expected_peer_) return GNUTLS_E_CERTIFICATE_ERROR;
    self->peer_id_ = *key;
    return 0;
  } catch (...) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

}  // namespace mesh
