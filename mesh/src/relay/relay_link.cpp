// A link to one relay: connect, prove the key, carry datagrams, ping, reconnect.
#include "relay/relay_link.h"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

namespace mesh::relay {
namespace {

// Awaited waits return their error in a tuple instead of throwing, which keeps the link's
// coroutines from throwing.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How much in_ grows for one read.
constexpr std::size_t kReadChunk = 16 * 1024;

// Views the string's bytes in place, valid only while `s` lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

RelayLink::RelayLink(std::size_t index, RelayTarget target,
                     std::shared_ptr<const LinkContext> context)
    : index_(index), target_(std::move(target)), context_(std::move(context)) {}

// Requires the link to be owned by a shared_ptr, as shared_from_this() is used here and by every
// coroutine.
void RelayLink::start(asio::any_io_executor strand, std::weak_ptr<LinkOwner> owner) {
  strand_ = std::move(strand);
  owner_ = std::move(owner);
  backoff_alarm_ = context_->clock->make_alarm(strand_);
  deadline_alarm_ = context_->clock->make_alarm(strand_);
  ping_alarm_ = context_->clock->make_alarm(strand_);
  {
    std::lock_guard lock(cond_.mutex());
    // Counted before the spawn, so a closed() awaited at once cannot see 0 before run() has begun.
    ++running_;
  }
  // run() catches nothing and throws nothing.
  asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
}

void RelayLink::send(const EndpointId& to, std::span<const std::uint8_t> bytes,
                     std::size_t segment) {
  // A zero segment would take empty pieces forever without shrinking `bytes`.
  if (segment == 0) return;
  std::lock_guard lock(cond_.mutex());
  if (!sending_) return;
  const bool was_empty = out_.empty();
  // Example: 5 bytes in segments of 3 become two kSend frames, of 3 and 2 payload bytes.
  while (!bytes.empty()) {
    const auto piece = bytes.first(std::min(segment, bytes.size()));
    bytes = bytes.subspan(piece.size());
    // A piece that is too big or would overflow the queue is dropped, but later, shorter pieces
    // may still be queued.
    if (piece.size() > kMaxPayload || queued_ + kHeaderSize + kIdSize + piece.size() > kMaxQueued) {
      continue;
    }
    enqueue_locked(FrameType::kSend, to.bytes(), piece);
  }
  // The writer waits for a non-empty queue, so only the change from empty needs a wake-up.
  if (was_empty && !out_.empty()) cond_.notify_all();
}

// Caller holds cond_.mutex(). queued_ counts whole frame bytes: 5 + 32 + n for a send.
void RelayLink::enqueue_locked(FrameType type, std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b) {
  append_frame(out_, type, a, b);
  queued_ += kHeaderSize + a.size() + b.size();
}

void RelayLink::close() {
  if (!strand_) return;  // never started
  // closing_ and the alarms belong to the strand, so the work is posted there.
  asio::post(strand_, [self = shared_from_this()] {
    self->closing_ = true;
    self->abort_session();
    if (self->backoff_alarm_) self->backoff_alarm_->cancel();
    std::lock_guard lock(self->cond_.mutex());
    // Wakes a run() sleeping in its backoff, which then sees closing_ and ends.
    self->backoff_woke_ = true;
    self->cond_.notify_all();
  });
}

asio::awaitable<void> RelayLink::closed() {
  // Keeps the link alive while the caller waits for running_ to reach 0.
  auto self = shared_from_this();
  co_await cond_.async_wait([p = this] { return p->running_ == 0; }, as_tuple);
}

// The parameter holds the link; coroutine parameters live in the frame.
asio::awaitable<void> RelayLink::run(std::shared_ptr<RelayLink> /*self*/) {
  unsigned failures = 0;
  while (!closing_) {
    const bool accepted = co_await session();
    if (closing_) break;
    // An accepted session resets the count, so the next wait is the shortest. The cap of 16 keeps
    // the count bounded during a long outage.
    failures = accepted ? 0 : std::min(failures + 1, 16u);
    const double jitter = context_->jitter
                              ? context_->jitter()
                              : static_cast<double>(randombytes_uniform(1u << 20)) / (1u << 20);
    co_await sleep_ns(*backoff_alarm_, &RelayLink::backoff_woke_, backoff_ns(failures, jitter));
  }
  // The alarms may hold what holds the clock; none is armed any more.
  backoff_alarm_.reset();
  deadline_alarm_.reset();
  ping_alarm_.reset();
  std::lock_guard lock(cond_.mutex());
  // Last step of run(); once running_ is 0, closed() completes and the owner hears nothing more.
  --running_;
  cond_.notify_all();
}

asio::awaitable<void> RelayLink::sleep_ns(Alarm& alarm, bool RelayLink::*woke,
                                          std::uint64_t ns) {
  {
    std::lock_guard lock(cond_.mutex());
    // Cleared before arming, so a wake-up left over from an earlier sleep cannot end this one at
    // once.
    this->*woke = false;
  }
  // The alarm's function holds the link, so it outlives the link's last outside handle.
  alarm.arm(context_->clock->now() + ns, [self = shared_from_this(), woke] {
    std::lock_guard lock(self->cond_.mutex());
    (*self).*woke = true;
    self->cond_.notify_all();
  });
  co_await cond_.async_wait([p = this, woke] { return p->*woke; }, as_tuple);
}

// Callable more than once per session: from the deadline, a failed write, a late pong, the end of
// the read loop or close().
void RelayLink::abort_session() {
  // Closing the connection makes pending reads and writes fail, which ends read_loop and
  // write_loop.
  if (conn_) conn_->close();
  // The alarms are gone once run() has ended (a close after that finds nothing open).
  if (deadline_alarm_) deadline_alarm_->cancel();
  if (ping_alarm_) ping_alarm_->cancel();
  session_over_ = true;
  std::lock_guard lock(cond_.mutex());
  // Stops send() from queueing and releases the writer's wait. ping_woke_ cuts the pinger's sleep
  // short.
  sending_ = false;
  ping_woke_ = true;
  cond_.notify_all();
}

void RelayLink::set_up(bool up) {
  // Owners are told only of real changes; going down also forgets the last round trip.
  if (up_ == up) return;
  up_ = up;
  if (!up) rtt_ns_.reset();
  if (auto o = owner_.lock()) o->on_link_status(index_);
}

asio::awaitable<bool> RelayLink::session() {
  // Per-attempt state is reset here, because a previous attempt may have left it set.
  session_over_ = false;
  in_.clear();
  ping_sent_ = 0;
  // The whole attempt, up to the relay's acceptance, has one deadline. A cancelled alarm's
  // function never runs, so it cannot reach a later attempt.
  deadline_alarm_->arm(context_->clock->now() + kConnectTimeoutNs,
                       [self = shared_from_this()] { self->abort_session(); });
  const bool accepted = co_await connect_and_prove();
  deadline_alarm_->cancel();
  // The deadline may have fired during the last step, so acceptance alone is not enough.
  if (accepted && !session_over_) {
    {
      std::lock_guard lock(cond_.mutex());
      sending_ = true;
      // The writer and the pinger. Each decrements running_ when it ends.
      running_ += 2;
    }
    set_up(true);
    // Both end with the session.
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, ping_loop(shared_from_this()), asio::detached);
    co_await read_loop();
  }
  // Also reached after read_loop ends, and ends the writer and the pinger.
  abort_session();
  set_up(false);
  {
    std::lock_guard lock(cond_.mutex());
    // Queued sends belong to this session and are not replayed on the next one.
    out_.clear();
    out_.shrink_to_fit();
    queued_ = 0;
  }
  // The writer and the pinger end once they see the session over.
  co_await cond_.async_wait([p = this] { return p->running_ == 1; }, as_tuple);
  conn_.reset();
  // Assigning empty also releases the buffer's capacity between sessions.
  in_ = {};
  co_return accepted;
}

asio::awaitable<bool> RelayLink::connect_and_prove() {
  conn_ = context_->dialer->make(target_, strand_);
  // connect() and write_all() yield a truthy value on failure.
  if (co_await conn_->connect() || session_over_) co_return false;
  if (co_await conn_->write_all(bytes_of(upgrade_request(target_.path, target_.host)))) {
    co_return false;
  }
  for (;;) {
    // read_more fails once in_ holds kMaxHeadBytes, so a head without an end stops here.
    if (!co_await read_more(kMaxHeadBytes)) co_return false;
    const auto h = parse_upgrade_response(
        std::string_view(reinterpret_cast<const char*>(in_.data()), in_.size()));
    if (h.status == Head::Status::kBad) co_return false;
    if (h.status == Head::Status::kDone) {
      // Bytes after the head stay in in_, since they may already hold the challenge.
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(h.size));
      break;
    }
  }
  // The challenge, answered with our signature over it and this session's exporter.
  auto frame = decode_frame(in_);
  while (frame.status == Decoded::Status::kNeedMore) {
    if (!co_await read_more(kMaxFrame)) co_return false;
    frame = decode_frame(in_);
  }
  // decode_frame only yields a kChallenge with a 32-byte body, so first<kChallengeSize>() stays in
  // bounds.
  if (frame.status == Decoded::Status::kBad || frame.frame.type != FrameType::kChallenge) {
    co_return false;
  }
  const auto exporter = conn_->exporter();
  if (!exporter) co_return false;
  const auto message =
      auth_message(*exporter, frame.frame.body.first<kChallengeSize>());
  // Erased only after auth_message has used the challenge, because frame.body views in_.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(frame.size));
  const auto signature = context_->key.sign(message);
  std::vector<std::uint8_t> auth;
  // Body: 32-byte public key followed by the 64-byte signature (96 bytes).
  append_frame(auth, FrameType::kAuth, context_->key.public_key().bytes(), signature);
  if (co_await conn_->write_all(auth)) co_return false;
  frame = decode_frame(in_);
  while (frame.status == Decoded::Status::kNeedMore) {
    if (!co_await read_more(kMaxFrame)) co_return false;
    frame = decode_frame(in_);
  }
  if (frame.status != Decoded::Status::kFrame || frame.frame.type != FrameType::kAccepted) {
    co_return false;
  }
  // Frames sent right after kAccepted stay in in_ for read_loop.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(frame.size));
  co_return true;
}

asio::awaitable<bool> RelayLink::read_more(std::size_t limit) {
  // Also fails on end of stream or a read error, and in_ then keeps only what it had.
  if (!conn_ || in_.size() >= limit) co_return false;
  const std::size_t old = in_.size();
  // Example: 100 bytes held with limit kMaxFrame (4133) grows in_ to 4133 for one read, then
  // shrinks to 100 plus what arrived.
  in_.resize(std::min(limit, old + kReadChunk));
  auto n = co_await conn_->read_some(std::span(in_).subspan(old));
  if (!n) {
    in_.resize(old);
    co_return false;
  }
  in_.resize(old + *n);
  co_return true;
}

asio::awaitable<void> RelayLink::read_loop() {
  std::vector<LinkDatagram> batch;
  for (;;) {
    std::size_t used = 0;
    batch.clear();
    // Decodes every whole frame in hand before reading again, and stops at the first partial one.
    for (;;) {
      const auto d = decode_frame(std::span(in_).subspan(used));
      if (d.status == Decoded::Status::kNeedMore) break;
      if (d.status == Decoded::Status::kBad) co_return;
      used += d.size;
      switch (d.frame.type) {
        case FrameType::kRecv:
          // These views point into in_, so they are valid only until the erase below; owners must
          // copy what they keep.
          batch.push_back(LinkDatagram{d.frame.body.first<kIdSize>(),
                                       d.frame.body.subspan(kIdSize)});
          break;
        case FrameType::kPong: {
          std::uint64_t seq = 0;
          // Same native byte order as the ping's memcpy, so a matching sequence compares equal.
          std::memcpy(&seq, d.frame.body.data(), sizeof seq);
          // Only the pong of the ping in flight counts; a stale or unsolicited one is ignored.
          if (ping_sent_ != 0 && seq == ping_seq_) {
            rtt_ns_ = context_->clock->now() - ping_sent_;
            ping_sent_ = 0;
            if (auto o = owner_.lock()) o->on_link_status(index_);
          }
          break;
        }
        case FrameType::kPing: {
          std::lock_guard lock(cond_.mutex());
          // The relay's bytes are echoed through the queue, and the writer sends them.
          enqueue_locked(FrameType::kPong, d.frame.body);
          cond_.notify_all();
          break;
        }
        // Datagrams decoded before the notice are passed on first, keeping their order.
        case FrameType::kPeerGone:
          // Datagrams received before the notice go first, in their order.
          if (auto o = owner_.lock()) {
            if (!batch.empty()) o->on_datagrams(index_, batch);
            batch.clear();
            o->on_peer_gone(index_, d.frame.body.first<kIdSize>());
          }
          break;
        // The relay is closing: the session ends and run() reconnects after its backoff.
        case FrameType::kClosing:
          co_return;
        // Handshake frames and other server-only types are ignored here.
        default:
          break;
      }
    }
    if (!batch.empty()) {
      if (auto o = owner_.lock()) o->on_datagrams(index_, batch);
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    // What is left is a partial frame shorter than kMaxFrame, so this limit always leaves room for
    // a full kReadChunk.
    if (!co_await read_more(kMaxFrame + kReadChunk)) co_return;
  }
}

asio::awaitable<void> RelayLink::write_loop(std::shared_ptr<RelayLink> /*self*/) {
  std::vector<std::uint8_t> sending;
  for (;;) {
    co_await cond_.async_wait(
        [p = this] { return !p->out_.empty() || !p->sending_; }, as_tuple);
    {
      std::lock_guard lock(cond_.mutex());
      // Once the session is over, queued bytes are abandoned rather than written.
      if (!sending_) break;
      // Swapping lets send() fill an empty buffer while the write runs without the lock. The two
      // buffers take turns and keep their capacity.
      sending.swap(out_);
      queued_ = 0;
    }
    // A failed write ends the session for the reader and the pinger too.
    if (co_await conn_->write_all(sending)) {
      abort_session();
      break;
    }
    sending.clear();
  }
  std::lock_guard lock(cond_.mutex());
  --running_;
  cond_.notify_all();
}

asio::awaitable<void> RelayLink::ping_loop(std::shared_ptr<RelayLink> /*self*/) {
  // One ping is in flight at a time. A new one goes out only after the pong has cleared
  // ping_sent_.
  while (!session_over_) {
    const std::uint64_t now = context_->clock->now();
    // Checked on each wake: a ping sent at t is still within limits at t+15 s, since 15 s is not
    // over 15 s, and the session ends at t+20 s.
    if (ping_sent_ != 0 && now - ping_sent_ > kPongTimeoutNs) {
      abort_session();
      break;
    }
    if (ping_sent_ == 0) {
      ping_sent_ = now;
      // A new sequence for each ping, so a pong answering an earlier one does not match.
      ++ping_seq_;
      std::uint8_t body[kPingSize];
      std::memcpy(body, &ping_seq_, sizeof body);
      std::lock_guard lock(cond_.mutex());
      enqueue_locked(FrameType::kPing, body);
      cond_.notify_all();
    }
    // Woken early by the end of the session.
    co_await sleep_ns(*ping_alarm_, &RelayLink::ping_woke_, kPingIntervalNs);
  }
  std::lock_guard lock(cond_.mutex());
  --running_;
  cond_.notify_all();
}

}  // namespace mesh::relay
