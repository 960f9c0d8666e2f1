// The shell of one QUIC connection: its strand, alarm, path and hooks around its ConnCore.
#include "quic/conn_state.h"

#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mesh {

// The core's batches must be ones the path layer sends in one call.
static_assert(Outbox::kMaxSegments <= PathLayer::kMaxSegments);
static_assert(Outbox::kMaxBatchBytes <= PathLayer::kMaxBatchBytes);

UserRef::~UserRef() {
  if (auto c = conn.lock()) c->close(0, std::string());
}

ConnState::ConnState(std::shared_ptr<ConnContext> context, bool is_server)
    : context_(std::move(context)),
      strand_(context_->paths->strand()),
      alarm_(context_->clock->make_alarm(strand_)),
      core_(*this, ConnCore::Config{is_server, context_->transport, context_->identity,
                                    context_->reset_secret}) {}

ConnState::~ConnState() = default;

void ConnState::start_server(InitialPacket packet, TransportAddr remote,
                             std::vector<Datagram> datagrams, std::shared_ptr<const void> attempt) {
  asio::post(strand_, [self = shared_from_this(), packet = std::move(packet),
                       remote = std::move(remote), datagrams = std::move(datagrams),
                       attempt = std::move(attempt)]() mutable {
    self->context_->paths->path_of(datagrams.front(), self->path_);
    self->core_.set_paced(self->is_paced());
    self->core_.set_max_packet(self->max_packet());
    // Through a relay, the id the relay authenticated must be the key the handshake proves:
    // the accept loop let the attempt in on that id.
    std::optional<EndpointId> relayed;
    if (const auto* r = std::get_if<RelayAddr>(&remote)) relayed = r->id;
    self->core_.start_server(packet, self->path_.stable.path, self->context_->alpns,
                             self->now(), relayed);
    if (self->core_.phase() == ConnCore::Phase::kGone) return;
    self->publish_path();
    std::vector<PacketView> views;
    views.reserve(datagrams.size());
    for (const auto& d : datagrams) views.push_back(PacketView::of(d));
    self->receive(views);
    attempt.reset();  // the connection's routes stand: the attempt may go
  });
}

void ConnState::start_client(EndpointId peer, std::vector<IpAddr> remotes,
                             std::vector<std::string> alpns) {
  asio::post(strand_, [self = shared_from_this(), peer, remotes = std::move(remotes),
                       alpns = std::move(alpns)]() mutable {
    if (!self->context_->paths->make_path(remotes, self->path_)) {
      self->core_.abort(Errc::kNoUsableAddress);
      return;
    }
    self->core_.set_paced(self->is_paced());
    self->core_.set_max_packet(self->max_packet());
    self->core_.start_client(peer, self->path_.stable.path, std::move(alpns), self->now());
    if (self->core_.phase() == ConnCore::Phase::kGone) return;
    self->publish_path();
    self->after_input();
  });
}

void ConnState::close(std::uint64_t code, std::string reason, std::error_code failure) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason), failure] {
    self->core_.close(code, reason, failure, self->now());
    self->after_input();
  });
}

void ConnState::peer_gone(const IpAddr& remote) {
  const auto phase = core_.phase();
  if (core_.is_server() || phase != ConnCore::Phase::kHandshaking) return;
  if (!path_.candidates.empty() || path_.remote != remote) return;
  // Nothing reaches the peer on that path any more, so no close is sent.
  core_.abort(make_error_code(Errc::kNoUsableAddress));
}

void ConnState::receive(std::span<const PacketView> packets) {
  // One flush for the lot: acknowledgements and data go out once per batch.
  for (const auto& p : packets) {
    if (!core_.read(p.bytes, now())) {
      after_input();
      return;
    }
    select_candidate(p);
  }
  core_.after_reads(now());
  after_input();
}

void ConnState::select_candidate(const PacketView& p) {
  if (path_.candidates.empty()) return;
  for (const auto& c : path_.candidates) {
    if (c.remote == *p.remote && c.socket == p.socket) {
      path_.remote = c.remote;
      path_.socket = c.socket;
      path_.candidates.clear();
      core_.set_paced(is_paced());
      publish_path();
      return;
    }
  }
}

void ConnState::use_path(const direct::RealPath& path) {
  if (path_.socket == path.socket && path_.remote == path.remote) return;
  path_.socket = path.socket;
  path_.remote = path.remote;
  core_.set_paced(is_paced());
  publish_path();
}

void ConnState::publish_path() {
  if (!path_.candidates.empty()) return;  // nothing is selected until a candidate answers
  std::uint64_t id = 0;
  while (id < known_remotes_.size() && known_remotes_[id] != path_.remote) ++id;
  if (id == known_remotes_.size()) known_remotes_.push_back(path_.remote);
  auto remote = context_->paths->transport_addr(path_.socket, path_.remote);
  std::lock_guard lock(path_state_->mutex());
  path_state_->select_locked(PathInfo{id, std::move(remote)});
}

std::size_t ConnState::max_packet() const {
  // The real path of a connection that starts inside the host never changes: only one that
  // came up through a relay moves to direct paths.
  return context_->paths->is_host_local(path_) ? kMaxHostLocalPacket : kMaxPacket;
}

bool ConnState::is_paced() const {
  // Loopback has no queues to spare; a relay link is TCP, which paces itself.
  return !path_.remote.address().is_loopback() &&
         !context_->paths->is_relay_socket(path_.socket);
}

void ConnState::after_input() {
  drain(core_.outbox());
  core_.sent();
  arm_timer();
}

void ConnState::drain(const Outbox& outbox) {
  for (const auto& b : outbox.batches()) {
    context_->paths->send_segments(path_, outbox.bytes(b), b.segment);
  }
}

void ConnState::arm_timer() {
  const ngtcp2_tstamp expiry = core_.deadline();
  // Reprogramming the timer costs a system call; a wait that fires no later than needed is
  // kept, and the core's on_timer() does nothing but re-arm when it fires early.
  if (expiry == UINT64_MAX || (timer_pending_ && timer_at_ <= expiry)) return;
  timer_at_ = expiry;
  timer_pending_ = true;
  alarm_->arm(expiry, [self = shared_from_this()] {
    self->timer_pending_ = false;
    self->core_.on_timer(self->now());
    self->after_input();
  });
}

void ConnState::add_route(const std::string& cid) {
  context_->paths->add_route(cid, weak_from_this());
}

void ConnState::remove_route(const std::string& cid) { context_->paths->remove_route(cid); }

std::optional<HandshakeVerdict> ConnState::check(ConnectionInfo info) {
  if (!context_->hooks) return HandshakeVerdict::accepted();
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), hooks = context_->hooks,
       info = std::move(info)]() -> asio::awaitable<void> {
        HandshakeVerdict verdict;
        try {
          verdict = co_await hooks->after_handshake(info);
        } catch (...) {
          // A check that fails to decide rejects.
          verdict = HandshakeVerdict::rejected(0, std::string());
        }
        self->core_.decide(std::move(verdict), self->now());
        self->after_input();
      },
      asio::detached);  // the body catches everything
  return std::nullopt;
}

void ConnState::establish() {
  {
    std::lock_guard lock(cond_.mutex());
    established_ = true;
    cond_.notify_all();
  }
  // A connection that came up through a relay looks for a direct path to its peer.
  if (context_->direct && path_.candidates.empty() &&
      context_->paths->is_relay_socket(path_.socket)) {
    context_->direct->attach(weak_from_this(), core_.remote_id(), {path_.socket, path_.remote});
  }
}

void ConnState::settle(CloseCause cause, std::error_code failure) {
  std::lock_guard lock(cond_.mutex());
  if (!cause_) cause_ = std::move(cause);
  if (!established_ && !failure_) failure_ = failure ? failure : make_error_code(Errc::kAbandoned);
  cond_.notify_all();
}

void ConnState::incoming(std::shared_ptr<StreamState> stream) {
  std::lock_guard lock(cond_.mutex());
  incoming_streams_.push_back(std::move(stream));
  cond_.notify_all();
}

void ConnState::gone() {
  if (context_->direct) context_->direct->detach(weak_from_this());
  alarm_->cancel();
  timer_pending_ = false;
  {
    std::lock_guard lock(path_state_->mutex());
    path_state_->end_locked();
  }
  context_->remove_conn(this);
}

BiStream ConnState::make_bi(std::shared_ptr<ConnState> self, std::shared_ptr<StreamState> st) {
  return BiStream{SendStream(self, st), RecvStream(self, st)};
}

asio::awaitable<Result<BiStream>> ConnState::open_bi(std::shared_ptr<ConnState> self) {
  auto req = std::make_shared<OpenRequest>();
  asio::post(self->strand_, [self, req] {
    self->core_.open(req, self->now());
    self->after_input();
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

void ConnState::queue_write(std::shared_ptr<StreamState> st, std::vector<std::uint8_t> bytes) {
  // A writer on the strand runs in a handler of its own, never inside a call into the core, so
  // the core may take the bytes now: no hand-off, and they go out in this handler.
  if (strand_.running_in_this_thread()) {
    core_.write(st, std::move(bytes), now());
    after_input();
    return;
  }
  asio::post(strand_,
             [self = shared_from_this(), st = std::move(st), bytes = std::move(bytes)]() mutable {
               self->core_.write(st, std::move(bytes), self->now());
               self->after_input();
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
    self->core_.finish_stream(st, self->now());
    self->after_input();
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
    self->core_.reset_stream(st, code, self->now());
    self->after_input();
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
    self->core_.stop_stream(st, code, unread, self->now());
    self->after_input();
  });
}

void ConnState::return_credit(std::shared_ptr<StreamState> st) {
  if (strand_.running_in_this_thread()) {  // a reader on the strand: as in queue_write()
    core_.return_credit(st, now());
    after_input();
    return;
  }
  asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
    self->core_.return_credit(st, self->now());
    self->after_input();
  });
}

void ConnState::release_send(std::shared_ptr<StreamState> st) {
  bool finish = false;
  {
    std::lock_guard lock(cond_.mutex());
    finish = !st->send_closed && !st->stop_code && !cause_;
  }
  if (finish) finish_stream(std::move(st));
}

void ConnState::release_recv(std::shared_ptr<StreamState> st) {
  bool stop = false;
  {
    std::lock_guard lock(cond_.mutex());
    stop = !st->rx_stopped && !st->rx_fin && !st->reset_code && !cause_;
  }
  if (stop) stop_stream(std::move(st), 0);
}

}  // namespace mesh
