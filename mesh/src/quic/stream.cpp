// SendStream and RecvStream: handles over a stream's state; the work runs on the strand. Their
// common handle (StreamHandle) gives a half back to its connection when it is dropped.
#include "mesh/stream.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/conn_state.h"

namespace mesh {

namespace detail {

// Takes shares of both the connection and the stream state, so the state outlives the connection's
// own references while a handle exists.
template <StreamHalf kHalf>
StreamHandle<kHalf>::StreamHandle(std::shared_ptr<ConnState> conn,
                                  std::shared_ptr<StreamState> stream) noexcept
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

template <StreamHalf kHalf>
StreamHandle<kHalf>::StreamHandle(StreamHandle&& other) noexcept = default;

// This handle's own half goes back to the connection before the other's is taken; the self-check
// keeps a handle from releasing the state it is about to keep.
template <StreamHalf kHalf>
StreamHandle<kHalf>& StreamHandle<kHalf>::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

template <StreamHalf kHalf>
StreamHandle<kHalf>::~StreamHandle() {
  release();
}

// A moved-from handle has a null stream_, so it gives nothing back; a half is therefore returned
// to the connection at most once.
template <StreamHalf kHalf>
void StreamHandle<kHalf>::release() {
  if (stream_) {
    if constexpr (kHalf == StreamHalf::kSend) {
      conn_->release_send(std::move(stream_));
    } else {
      conn_->release_recv(std::move(stream_));
    }
  }
  conn_.reset();
}

// Both halves are instantiated here, so the members defined in this file can be used from other
// translation units.
template class StreamHandle<StreamHalf::kSend>;
template class StreamHandle<StreamHalf::kRecv>;

}  // namespace detail

SendStream::SendStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream)
    : StreamHandle(std::move(conn), std::move(stream)) {}
SendStream::SendStream(SendStream&& other) noexcept = default;
SendStream& SendStream::operator=(SendStream&& other) noexcept = default;
SendStream::~SendStream() = default;

// Reads stream_ without a check, so the handle must not be moved from.
std::int64_t SendStream::id() const { return stream_->id; }

asio::awaitable<Result<std::size_t>> SendStream::reserve(std::size_t want, std::size_t limit,
                                                        std::vector<std::uint8_t>* spare) {
  auto conn = conn_;
  auto st = stream_;
  // need is capped at kSendBufferBytes, so a want larger than the buffer still becomes ready once
  // the buffer is empty.
  const std::uint64_t need = std::min<std::uint64_t>(want, kSendBufferBytes);
  auto ready = [c = conn.get(), s = st.get(), need] {
    return s->stop_code || s->send_closed || s->closed || c->closed_locked() ||
           kSendBufferBytes - std::min(s->buffered, kSendBufferBytes) >= need;
  };
  // A wait only when there is no room: one that is ready at once still costs a completion
  // handler and a resumption. After a wake-up the room is checked again, since another writer
  // of the stream may have taken it.
  for (;;) {
    {
      // The lock's scope closes before the co_await below, so the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lock(conn->cond().mutex());
      if (ready()) {
        // Reasons are checked in this order: a peer's STOP_SENDING first, then a local finish,
        // then loss of the connection.
        if (st->stop_code) co_return Errc::kStreamStopped;
        if (st->send_closed) co_return Errc::kStreamClosed;
        if (st->closed || conn->closed_locked()) co_return Errc::kConnectionLost;
        // The grant is the room or want, whichever is larger, capped by limit: with 100 bytes of
        // room, want 1 and limit 500 it is 100; write_owned passes want == limit, so it always
        // gets its whole size.
        const auto n = std::min<std::uint64_t>(
            std::max<std::uint64_t>(kSendBufferBytes - st->buffered, want), limit);
        st->buffered += n;
        // A spare chunk is handed back so that write() can fill a vector that may already have
        // capacity.
        if (spare != nullptr && !st->spare_chunks.empty()) {
          *spare = std::move(st->spare_chunks.back());
          st->spare_chunks.pop_back();
        }
        co_return static_cast<std::size_t>(n);
      }
    }
    auto [ec] = co_await conn->cond().async_wait(ready,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    // Any error from the wait ends the reservation as kCancelled.
    if (ec) co_return Errc::kCancelled;
  }
}

asio::awaitable<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  auto conn = conn_;  // the handle may be moved while the write waits
  auto st = stream_;
  std::vector<std::uint8_t> bytes;
  // May grant fewer bytes than data holds; the caller learns the count from the result and must
  // write the rest again.
  auto n = co_await reserve(1, data.size(), &bytes);
  if (!n) co_return n;
  bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*n));
  conn->queue_write(std::move(st), std::move(bytes));
  co_return n;
}

asio::awaitable<Result<std::size_t>> SendStream::write_owned(std::vector<std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  auto conn = conn_;
  auto st = stream_;
  // want == limit, so the whole vector is reserved or nothing, and it is queued as one piece
  // without a copy.
  auto n = co_await reserve(data.size(), data.size(), nullptr);
  if (!n) co_return n;
  conn->queue_write(std::move(st), std::move(data));
  co_return n;
}

void SendStream::finish() { conn_->finish_stream(stream_); }

void SendStream::reset(std::uint64_t code) { conn_->reset_stream(stream_, code); }

// stop_code is read under the connection's mutex, the same one the wait conditions use.
std::optional<std::uint64_t> SendStream::stop_code() const {
  std::lock_guard lock(conn_->cond().mutex());
  return stream_->stop_code;
}

RecvStream::RecvStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream)
    : StreamHandle(std::move(conn), std::move(stream)) {}
RecvStream::RecvStream(RecvStream&& other) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept = default;
RecvStream::~RecvStream() = default;

std::int64_t RecvStream::id() const { return stream_->id; }

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read(std::size_t max_bytes) {
  auto conn = conn_;
  auto st = stream_;
  auto ready = [c = conn.get(), s = st.get()] {
    return !s->rx.empty() || s->rx_fin || s->reset_code || s->rx_stopped || c->closed_locked();
  };
  std::vector<std::uint8_t> bytes;
  // As in SendStream::reserve(): a wait only when nothing is there to report.
  for (bool waited = false;;) {
    {
      std::lock_guard lock(conn->cond().mutex());
      // After a wake-up the state is reported without calling ready() again.
      if (waited || ready()) {
        if (st->reset_code) co_return Errc::kStreamReset;
        if (st->rx_stopped) co_return Errc::kStreamClosed;
        if (st->rx.empty()) {
          // An empty vector with the stream finished marks the end of the stream.
          if (st->rx_fin) co_return bytes;  // the end
          co_return Errc::kConnectionLost;
        }
        // A max_bytes of 0 is raised to 1, so a read never takes nothing while data waits.
        bytes = st->rx.take(std::max<std::size_t>(max_bytes, 1));
        st->credit += bytes.size();
        // One hand-over to the strand returns the credit of every read made meanwhile.
        if (st->credit_posted) co_return bytes;
        // Only the first read since the flag was clear posts a hand-over; it leaves the loop so
        // that return_credit runs after the lock is released.
        st->credit_posted = true;
        break;
      }
    }
    auto [ec] = co_await conn->cond().async_wait(ready,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Errc::kCancelled;
    waited = true;
  }
  conn->return_credit(st);
  co_return bytes;
}

void RecvStream::stop(std::uint64_t code) { conn_->stop_stream(stream_, code); }

std::optional<std::uint64_t> RecvStream::reset_code() const {
  std::lock_guard lock(conn_->cond().mutex());
  return stream_->reset_code;
}

}  // namespace mesh
