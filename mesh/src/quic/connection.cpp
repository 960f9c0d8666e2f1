// Connection and Handshake: thin handles over a connection's state.
#include "mesh/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "path/path_state.h"
#include "quic/conn_state.h"

namespace mesh {

// Connection and Handshake pass each call to their shared ConnState. Getters read through it,
// while close and the stream calls go to its methods. The waits suspend on its AsyncCondition and
// then read the outcome under that condition's mutex.
const std::string& Connection::alpn() const { return state_->alpn(); }

const EndpointId& Connection::remote_id() const { return state_->remote_id(); }

asio::any_io_executor Connection::executor() const { return state_->strand(); }

bool Connection::is_incoming() const { return state_->is_server(); }

void Connection::close(std::uint64_t code, std::string reason) const {
  state_->close(code, std::move(reason));
}

// The shared pointer is copied so the state outlives the suspension even if this handle goes away
// meanwhile.
asio::awaitable<CloseCause> Connection::closed() const {
  auto st = state_;
  auto [ec] = co_await st->cond().async_wait([p = st.get()] { return p->closed_locked(); },
                                             asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(st->cond().mutex());
  // A failed wait, or one that ends without a close, yields a default CloseCause rather than an
  // error.
  if (ec || !st->closed_locked()) co_return CloseCause{};
  co_return *st->cause_locked();
}

PathSnapshot Connection::paths() const {
  auto& ps = *state_->path_state();
  std::lock_guard lock(ps.mutex());
  return ps.snapshot;
}

PathWatch Connection::watch_paths() const { return PathState::watch(state_->path_state()); }

asio::awaitable<std::optional<PathEvent>> PathWatch::next() {
  auto step = co_await WatchLog<PathEvent>::next_entry(state_, &seen_);
  switch (step.kind) {
    case WatchStep<PathEvent>::Kind::kEntry:
      co_return std::move(*step.entry);
    // A skipped stretch of the log becomes a kMissed event with empty data instead of ending the
    // watch.
    case WatchStep<PathEvent>::Kind::kMissed:
      co_return PathEvent{PathEvent::Kind::kMissed, {}};
    case WatchStep<PathEvent>::Kind::kEnd:
      break;
  }
  // Only kEnd reaches here, so nullopt tells the caller the watch has ended.
  co_return std::nullopt;
}

asio::awaitable<Result<BiStream>> Connection::open_bi() const {
  auto st = state_;
  co_return co_await ConnState::open_bi(std::move(st));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() const {
  auto st = state_;
  co_return co_await ConnState::accept_bi(std::move(st));
}

asio::awaitable<Result<Connection>> Handshake::wait() {
  auto st = state_;
  // Holding the reference across the wait keeps the last-handle close from firing while waiting;
  // on success it moves into the Connection.
  auto ref = ref_;
  if (!st) co_return Errc::kAbandoned;
  auto [ec] = co_await st->cond().async_wait([p = st.get()] { return p->settled_locked(); },
                                             asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Errc::kCancelled;
  std::lock_guard lock(st->cond().mutex());
  // A failure wins over establishment, so only a settle without failure yields a Connection.
  if (auto failure = st->failure_locked(); failure) co_return failure;
  co_return Connection(std::move(st), std::move(ref));
}

std::optional<CloseCause> Handshake::close_cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->cond().mutex());
  return state_->cause_locked();
}

}  // namespace mesh
