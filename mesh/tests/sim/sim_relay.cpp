// The fake relay's sessions and the dialer's in-memory connections.
#include "sim/sim_relay.h"

#include <cstring>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/relay_frame.h"
#include "util/async_condition.h"

namespace mesh::sim {
namespace {

using relay::Decoded;
using relay::FrameType;

// Appends what arrives next to `in`; false at the end. (No array in a coroutine frame: g++ 12
// then warns falsely about mismatched operator new and delete in sanitizer builds.)
asio::awaitable<bool> read_more(SimStreamEnd& end, std::vector<std::uint8_t>& in) {
  // Grows `in` by 4096 bytes, reads into the new tail, then shrinks it to what arrived; on failure
  // it shrinks back to the old size.
  const std::size_t old = in.size();
  in.resize(old + 4096);
  auto n = co_await end.read_some(std::span(in).subspan(old));
  in.resize(old + (n ? *n : 0));
  co_return n.ok();
}

// Reads into `in` until it starts with a whole frame; its size, or 0 at the end or on a bad one.
asio::awaitable<std::size_t> read_frame(SimStreamEnd& end, std::vector<std::uint8_t>& in) {
  // A frame already in `in` is returned without reading. The frame stays in `in`: callers decode
  // it again and consume it themselves.
  for (;;) {
    const auto d = relay::decode_frame(in);
    if (d.status == Decoded::Status::kFrame) co_return d.size;
    if (d.status == Decoded::Status::kBad) co_return 0;
    if (!co_await read_more(end, in)) co_return 0;
  }
}

void consume(std::vector<std::uint8_t>& in, std::size_t n) {
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

FakeRelay::FakeRelay(std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
                     std::chrono::nanoseconds delay, std::uint64_t seed)
    : clock_(std::move(clock)), executor_(std::move(executor)), delay_(delay), rng_(seed) {}

// kDown closes every open session; kSilent makes send() drop every frame. SimConnection checks the
// state on each connect.
void FakeRelay::set_state(State state) {
  state_ = state;
  if (state != State::kDown) return;
  for (auto& s : sessions_) s->end->close();
}

// Each client gets a new random ping_seq, and its body is sent in the ping. Only a pong echoing
// that seq is counted in serve().
void FakeRelay::ping_clients() {
  for (auto& [id, s] : clients_) {
    s->ping_seq = rng_();
    std::uint8_t body[relay::kPingSize];
    std::memcpy(body, &s->ping_seq, sizeof body);
    send(*s, FrameType::kPing, body);
  }
}

// Random bytes from the relay's generator. The same value goes to both the connection and the
// session, so the auth message agrees on both sides.
std::array<std::uint8_t, 32> FakeRelay::draw_exporter() {
  std::array<std::uint8_t, 32> e{};
  for (auto& b : e) b = static_cast<std::uint8_t>(rng_());
  return e;
}

// sessions_ keeps the session so set_state(kDown) can close it. serve() holds the relay alive
// until the stream ends.
void FakeRelay::accept(std::unique_ptr<SimStreamEnd> end, std::array<std::uint8_t, 32> exporter) {
  auto session = std::make_shared<Session>();
  session->end = std::move(end);
  session->exporter = exporter;
  sessions_.push_back(session);
  // Ends when the stream does.
  asio::co_spawn(executor_, serve(shared_from_this(), std::move(session)), asio::detached);
}

// In kSilent every frame is dropped, including the challenge and kAccepted, so a client that
// connects while the relay is silent never gets accepted.
void FakeRelay::send(Session& session, FrameType type, std::span<const std::uint8_t> a,
                     std::span<const std::uint8_t> b) {
  if (state_ == State::kSilent) return;
  std::vector<std::uint8_t> frame;
  relay::append_frame(frame, type, a, b);
  session.end->write(frame);
}

// Runs in three phases on one buffer: the HTTP upgrade, then the challenge and proof of key, then
// forwarding until the stream ends.
asio::awaitable<void> FakeRelay::serve(std::shared_ptr<FakeRelay> self,
                                       std::shared_ptr<Session> session) {
  std::vector<std::uint8_t> in;
  // The upgrade.
  for (;;) {
    relay::UpgradeRequest request;
    const auto h = relay::parse_upgrade_request(
        std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), request);
    if (h.status == relay::Head::Status::kBad) break;
    if (h.status == relay::Head::Status::kDone) {
      // Bytes after the head stay in `in` for the frame phase.
      consume(in, h.size);
      if (self->state_ != State::kSilent) {
        const auto response = relay::upgrade_response();
        session->end->write(std::span(reinterpret_cast<const std::uint8_t*>(response.data()),
                                      response.size()));
      }
      break;
    }
    if (!co_await read_more(*session->end, in)) break;
  }
  // The challenge and the proof of key.
  std::vector<std::uint8_t> challenge(relay::kChallengeSize);
  for (auto& b : challenge) b = static_cast<std::uint8_t>(self->rng_());
  self->send(*session, FrameType::kChallenge, challenge);
  // Only the first frame is checked. Anything but a kAuth with a valid signature leaves
  // session->id empty, so forwarding is skipped and the stream is closed.
  if (std::size_t n = co_await read_frame(*session->end, in)) {
    const auto d = relay::decode_frame(in);
    if (d.frame.type == FrameType::kAuth) {
      // The body is the client's key in kIdSize bytes, then a signature over the exporter and the
      // challenge.
      const auto id = EndpointId::from_bytes(d.frame.body.first(relay::kIdSize));
      const auto message = relay::auth_message(
          session->exporter, std::span<const std::uint8_t, relay::kChallengeSize>(
                                 challenge.data(), relay::kChallengeSize));
      if (id && id->verify(message, d.frame.body.subspan(relay::kIdSize)
                                        .first<relay::kSignatureSize>())) {
        session->id = *id;
      }
    }
    consume(in, n);
  }
  if (session->id) {
    // A later session with the same id replaces the earlier one here; the check before erase()
    // stops the earlier one from removing it when it ends.
    self->clients_[*session->id] = session;
    self->send(*session, FrameType::kAccepted, {});
  }
  // Forwarding, pings and pongs.
  while (session->id) {
    const std::size_t n = co_await read_frame(*session->end, in);
    if (n == 0) break;
    const auto f = relay::decode_frame(in).frame;
    switch (f.type) {
      case FrameType::kSend: {
        // While silent, sends are dropped without a kPeerGone answer.
        if (self->state_ == State::kSilent) break;
        const auto to = EndpointId::from_bytes(f.body.first(relay::kIdSize));
        auto it = to ? self->clients_.find(*to) : self->clients_.end();
        if (it == self->clients_.end()) {
          // kPeerGone carries the id bytes it could not find; kRecv carries the sender's id, then
          // the payload.
          self->send(*session, FrameType::kPeerGone, f.body.first(relay::kIdSize));
        } else {
          self->send(*it->second, FrameType::kRecv, session->id->bytes(),
                     f.body.subspan(relay::kIdSize));
        }
        break;
      }
      case FrameType::kPing:
        // `pings` counts clients' pings; the pong echoes the body unchanged.
        ++self->pings;
        self->send(*session, FrameType::kPong, f.body);
        break;
      case FrameType::kPong:
        // A pong counts only if it echoes the last ping_seq sent to this session.
        if (std::memcmp(f.body.data(), &session->ping_seq, relay::kPingSize) == 0) ++self->pongs;
        break;
      default:
        break;
    }
    consume(in, n);
  }
  session->end->close();
  if (session->id) {
    auto it = self->clients_.find(*session->id);
    if (it != self->clients_.end() && it->second == session) self->clients_.erase(it);
  }
  // Once removed from both containers, the session is held only by this coroutine.
  self->sessions_.remove(session);
}

namespace {

// A connection through the dialer: waits out the round trips of TCP and TLS on the clock,
// then hands the relay its end of a new stream.
class SimConnection final : public relay::RelayConnection {
 public:
  // Wait is shared with the alarm's callback, so the callback can still set `due` after the
  // connection is gone.
  SimConnection(std::shared_ptr<VirtualClock> clock, std::shared_ptr<FakeRelay> relay,
                asio::any_io_executor strand)
      : clock_(std::move(clock)),
        relay_(std::move(relay)),
        strand_(std::move(strand)),
        alarm_(clock_->make_alarm(strand_)),
        wait_(std::make_shared<Wait>()) {}

  // A refusal costs one round trip and a connection costs two (TCP, then TLS), where a round trip
  // is twice the relay's delay. With a 10ms delay, refusal comes at 20ms and success at 40ms. With
  // no relay the round trip is 0, so refusal comes at once.
  asio::awaitable<std::error_code> connect() override {
    auto wait = wait_;
    const bool reached = relay_ != nullptr;
    if (reached) relay_->attempts.push_back(clock_->now());
    const auto rtt = reached ? 2 * relay_->delay() : std::chrono::nanoseconds(0);
    const bool refused = !reached || relay_->state() == FakeRelay::State::kDown;
    alarm_->arm(clock_->now() + static_cast<std::uint64_t>((refused ? rtt : 2 * rtt).count()),
                [wait] {
                  std::lock_guard lock(wait->cond.mutex());
                  wait->due = true;
                  wait->cond.notify_all();
                });
    co_await wait->cond.async_wait([w = wait.get()] { return w->due || w->closed; },
                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (wait->closed) co_return asio::error::operation_aborted;
    // The state is checked again after the wait, so a relay that went down during the handshake
    // refuses.
    if (refused || relay_->state() == FakeRelay::State::kDown) {
      co_return asio::error::connection_refused;
    }
    // The stream's delay is the relay's one-way delay; the relay's session starts on the other
    // end.
    auto [mine, theirs] = make_sim_stream(clock_, strand_, relay_->delay());
    end_ = std::move(mine);
    exporter_ = relay_->draw_exporter();
    relay_->accept(std::move(theirs), *exporter_);
    co_return std::error_code();
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // Before a successful connect there is no stream.
    if (!end_) co_return std::error_code(asio::error::not_connected);
    co_return co_await end_->read_some(out);
  }

  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    // Writes are refused after close(), even while the stream is still open.
    if (!end_ || wait_->closed) co_return asio::error::not_connected;
    end_->write(bytes);
    co_return std::error_code();
  }

  std::optional<std::array<std::uint8_t, relay::kExporterSize>> exporter() override {
    return exporter_;
  }

  // Cancels the pending alarm and wakes any connect() in progress, which then returns
  // operation_aborted.
  void close() override {
    alarm_->cancel();
    {
      std::lock_guard lock(wait_->cond.mutex());
      wait_->closed = true;
      wait_->cond.notify_all();
    }
    if (end_) end_->close();
  }

 private:
  struct Wait {
    AsyncCondition cond;
    bool due = false;     // guarded by cond.mutex()
    bool closed = false;  // guarded by cond.mutex()
  };
  const std::shared_ptr<VirtualClock> clock_;
  const std::shared_ptr<FakeRelay> relay_;  // none: the host has no relay
  const asio::any_io_executor strand_;
  const std::unique_ptr<Alarm> alarm_;
  const std::shared_ptr<Wait> wait_;
  std::unique_ptr<SimStreamEnd> end_;
  std::optional<std::array<std::uint8_t, relay::kExporterSize>> exporter_;
};

}  // namespace

// A host with no fake relay still gets a connection; its connect() is refused at once.
std::unique_ptr<relay::RelayConnection> SimDialer::make(const relay::RelayTarget& target,
                                                        asio::any_io_executor strand) {
  auto it = relays_.find(target.host);
  return std::make_unique<SimConnection>(clock_, it == relays_.end() ? nullptr : it->second,
                                         std::move(strand));
}

}  // namespace mesh::sim
