// The stdin reader: a blocking reader loop fills a ring under the reader's mutex (a leaf lock);
// the waiting coroutine feeds the ring's bytes to the decoder and is resumed on its executor.
#include "ipc/stdin_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/completion.h"

namespace p2p {
namespace {

using internal::CompletionPtr;

static_assert(kStdinRingBytes - kStdinMinReadRoom >= kFrameHeaderBytes + kMaxDataBody);

// Why a wait for buffered bytes ended: the bytes are there, the input ended or failed (see
// the reader's state), the waiting call was cancelled, or its deadline passed first.
struct ReadOutcome {
  bool cancelled = false;
  bool timed_out = false;
};

}  // namespace

struct StdinReader::State {
  State(BlockingPool p, int f)
      : pool(std::move(p)), fd(f), ring(new std::uint8_t[kStdinRingBytes]()) {}

  BlockingPool pool;
  const int fd;
  // Bytes [head, tail) (positions counted since the start, taken modulo kStdinRingBytes) are
  // buffered; only the main side reads them. The reader writes only outside them.
  const std::unique_ptr<std::uint8_t[]> ring;
  // The main side's decoder: its state outlives a cancelled read_host_frame call.
  FrameDecoder decoder;
  // Main side only: the payload bytes at `head` that the last frame returned has lent out; they
  // stay in the ring, counted as buffered, until the next read_host_frame call gives them back.
  std::size_t lent = 0;

  std::mutex mu;
  std::condition_variable room;
  std::uint64_t head = 0;             // guarded by mu; advanced by read_host_frame
  std::uint64_t tail = 0;             // guarded by mu; advanced by the reader
  bool reader_started = false;        // guarded by mu
  bool reader_waiting = false;        // guarded by mu: waiting for room
  bool eof = false;                   // guarded by mu; final
  int error = 0;                      // guarded by mu; final
  std::size_t waiter_need = 0;        // guarded by mu
  CompletionPtr<ReadOutcome> waiter;  // guarded by mu
  std::uint64_t wait_number = 0;      // guarded by mu: counts the waits, names the current one
  DoneSignal ended;                   // fired when the reader loop returns

  std::size_t buffered_locked() const { return static_cast<std::size_t>(tail - head); }
};

StdinReader::StdinReader(BlockingPool pool, int fd)
    : state_(std::make_shared<State>(std::move(pool), fd)) {}

DoneSignal StdinReader::input_ended() const { return state_->ended; }

bool StdinReader::ring_holds_for_test(std::string_view bytes) const {
  const std::string_view ring(reinterpret_cast<const char*>(state_->ring.get()), kStdinRingBytes);
  return ring.find(bytes) != std::string_view::npos;
}

namespace {

// The reader loop on a blocking thread: fills the ring until the input ends or fails. It holds
// that thread for as long as the input lasts.
void reader_loop(const std::shared_ptr<StdinReader::State>& s) {
  // A larger pipe lets the host write ahead and each read bring many frames. This changes only
  // the pipe's capacity (no flag of the shared open file description); not a pipe, or over the
  // system's limit: nothing changes.
  (void)::fcntl(s->fd, F_SETPIPE_SZ, static_cast<int>(kStdinPipeBytes));
  for (;;) {
    std::size_t offset, length;
    {
      std::unique_lock lock(s->mu);
      while (kStdinRingBytes - s->buffered_locked() < kStdinMinReadRoom) {
        s->reader_waiting = true;
        s->room.wait(lock);
      }
      s->reader_waiting = false;
      offset = static_cast<std::size_t>(s->tail % kStdinRingBytes);
      length = std::min(kStdinRingBytes - s->buffered_locked(), kStdinRingBytes - offset);
    }
    const ssize_t n = ::read(s->fd, s->ring.get() + offset, length);
    if (n < 0 && errno == EINTR) continue;
    CompletionPtr<ReadOutcome> waiter;
    bool done = false;
    {
      std::lock_guard lock(s->mu);
      if (n > 0) {
        s->tail += static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        s->eof = true;
      } else {
        s->error = errno;
      }
      done = s->eof || s->error != 0;
      if (s->waiter && (done || s->buffered_locked() >= s->waiter_need)) {
        waiter = std::move(s->waiter);
      }
    }
    if (waiter) waiter->complete(ReadOutcome{});
    if (done) {
      s->ended.fire();
      return;
    }
  }
}

// What the main side sees of the reader's state at one moment.
struct Buffered {
  std::uint64_t head = 0;
  std::size_t bytes = 0;
  bool eof = false;
  int error = 0;
};

Buffered snapshot(StdinReader::State& s) {
  std::lock_guard lock(s.mu);
  return Buffered{s.head, s.buffered_locked(), s.eof, s.error};
}

// Settles the wait numbered `number` as timed out, unless the reader loop (or a cancel) has
// settled it first. Whoever takes the waiter under the mutex decides how the wait ends, so bytes
// that the reader has announced are never dropped by a deadline passing in the same turn: they
// are decoded by this call, or stay buffered for the next.
void expire_wait(StdinReader::State& s, std::uint64_t number) {
  CompletionPtr<ReadOutcome> waiter;
  {
    std::lock_guard lock(s.mu);
    if (s.wait_number == number) waiter = std::move(s.waiter);
  }
  if (waiter) waiter->complete(ReadOutcome{.timed_out = true});
}

// Waits until at least `need` bytes are buffered, the input has ended or failed, the wait is
// cancelled, or `deadline` (when given; on the caller's executor) expires.
asio::awaitable<ReadOutcome> wait_for_bytes(std::shared_ptr<StdinReader::State> s,
                                            std::size_t need, asio::steady_timer* deadline) {
  return internal::wait_for_completion<ReadOutcome>([s, need, deadline](
                                                        CompletionPtr<ReadOutcome> done,
                                                        asio::cancellation_slot slot) {
    std::unique_lock lock(s->mu);
    if (s->buffered_locked() >= need || s->eof || s->error != 0) {
      lock.unlock();
      done->complete(ReadOutcome{});
      return;
    }
    if (!s->reader_started) {
      s->reader_started = true;
      s->pool.post([s] { reader_loop(s); });
    }
    s->waiter_need = need;
    s->waiter = std::move(done);
    const std::uint64_t number = ++s->wait_number;
    if (deadline != nullptr) {
      // Under the lock: the reader cannot resume the waiter (which may then destroy the timer)
      // before the timer's wait has started.
      deadline->async_wait([s, number](const asio::error_code& ec) {
        if (!ec) expire_wait(*s, number);
      });
    }
    if (slot.is_connected()) {
      slot.assign([s](asio::cancellation_type) {
        CompletionPtr<ReadOutcome> waiter;
        {
          std::lock_guard lock(s->mu);
          waiter = std::move(s->waiter);
        }
        if (waiter) waiter->complete(ReadOutcome{true});
      });
    }
  });
}

// Zeroes `bytes` ring bytes from position `from` and gives them back to the reader. Bytes that
// the decoder has taken are wiped before the reader may reuse them: a control frame may carry a
// secret key, which must not linger in the ring once its handler has wiped the parsed copy. Data
// frames are wiped too (one pass over bytes that are still in cache), so no frame kind needs
// telling apart here.
void release(StdinReader::State& s, std::uint64_t from, std::size_t bytes) {
  // Still inside [head, tail): the reader does not touch these bytes until head moves.
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t offset = static_cast<std::size_t>((from + done) % kStdinRingBytes);
    const std::size_t piece = std::min(bytes - done, kStdinRingBytes - offset);
    std::memset(s.ring.get() + offset, 0, piece);
    done += piece;
  }
  std::lock_guard lock(s.mu);
  s.head += bytes;
  if (s.reader_waiting && kStdinRingBytes - s.buffered_locked() >= kStdinMinReadRoom) {
    s.room.notify_one();
  }
}

// Feeds the `now.bytes` buffered bytes at `now.head` to the decoder, up to the end of the next
// frame or error, and releases the bytes it took, except a data payload that the decoder lends
// out in place: that one is released by the next read_host_frame call, so a data frame for which
// nobody wants the bytes costs no copy. A payload is lent when it lies whole in one run of the
// ring; one that has only partly arrived is left buffered until the rest is in, unless it runs
// into the ring's end, where it is copied. Returns false when the decoder could take nothing.
bool feed_buffered(StdinReader::State& s, const Buffered& now) {
  std::size_t used = 0;
  while (used < now.bytes) {
    const std::size_t offset = static_cast<std::size_t>((now.head + used) % kStdinRingBytes);
    const std::size_t piece = std::min(now.bytes - used, kStdinRingBytes - offset);
    const FrameDecoder::Payload mode = offset + piece == kStdinRingBytes
                                           ? FrameDecoder::Payload::kLend
                                           : FrameDecoder::Payload::kLendOrWait;
    const std::size_t taken = s.decoder.feed(std::span(s.ring.get() + offset, piece), mode);
    used += taken;
    if (taken < piece) break;
  }
  s.lent = s.decoder.lent_bytes();
  release(s, now.head, used - s.lent);
  return used > 0;
}

// One frame, as read_host_frame; nullopt when `deadline` (if any) expires while the decoder
// still waits for bytes.
asio::awaitable<std::optional<HostFrame>> read_frame(std::shared_ptr<StdinReader::State> s,
                                                     asio::steady_timer* deadline) {
  if (s->lent > 0) {
    release(*s, snapshot(*s).head, std::exchange(s->lent, 0));
  }
  for (;;) {
    if (std::optional<HostFrame> frame = s->decoder.take()) co_return std::move(*frame);
    const Buffered now = snapshot(*s);
    if (now.bytes > 0 && feed_buffered(*s, now)) continue;
    if (now.error != 0) {
      co_return FrameError{FrameErrorKind::kRead, std::system_category().message(now.error)};
    }
    if (now.eof) co_return s->decoder.finish();
    // Only the main side takes bytes out: what is buffered now stays until the reader brings
    // the bytes that the decoder misses (the rest of a header, or of a frame).
    const ReadOutcome outcome = co_await wait_for_bytes(s, s->decoder.missing(), deadline);
    if (deadline != nullptr) deadline->cancel();
    if (outcome.cancelled) co_return FrameError{FrameErrorKind::kCancelled, "read cancelled"};
    if (outcome.timed_out) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<HostFrame> read_host_frame(StdinReader reader) {
  co_return std::move(*co_await read_frame(reader.state(), nullptr));
}

asio::awaitable<std::optional<HostFrame>> read_host_frame_for(
    StdinReader reader, std::chrono::steady_clock::duration timeout) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  co_return co_await read_frame(reader.state(), &deadline);
}

void expire_read_for_test(const StdinReader& reader) {
  std::uint64_t number;
  {
    std::lock_guard lock(reader.state()->mu);
    number = reader.state()->wait_number;
  }
  expire_wait(*reader.state(), number);
}

}  // namespace p2p
