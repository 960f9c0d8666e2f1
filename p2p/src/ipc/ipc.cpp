// The host link's frame reader, buffered standard-output writer, FrameQueue and writer task.
// Blocking reads and writes run on BlockingPool threads; their results are posted back to the
// executor of the coroutine that waits for them.
#include "ipc/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {
namespace {

// ---- One-shot completion of a waiting coroutine, type-erased ------------------------------

// Completes with a value by posting the handler to its own executor, never inline, so that no
// lock of ours is held while the waiter resumes. Keeps that executor's work count up while it
// waits.
template <typename T>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(T value) = 0;
};
template <typename T>
using CompletionPtr = std::unique_ptr<Completion<T>>;

template <typename T, typename Handler>
class HandlerCompletion final : public Completion<T> {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(T value) override {
    auto work = work_;
    asio::post(work, [handler = std::move(handler_), value = std::move(value)]() mutable {
      // Runs on the waiter's executor, where its cancellation slot is used.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(value));
    });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Suspends the coroutine and calls start(completion, cancellation slot); resumes with the
// value that the completion is given.
template <typename T, typename Start>
auto wait_for_completion(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        CompletionPtr<T> completion(
            new HandlerCompletion<T, decltype(handler)>(std::move(handler)));
        start(std::move(completion), slot);
      },
      asio::use_awaitable);
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// ---- Frames -------------------------------------------------------------------------------

std::optional<std::string_view> check_frame_header(std::uint32_t length, std::uint8_t type) {
  switch (type) {
    case kControlFrameType:
      if (length > kMaxControlBody) return "control frame too large";
      return std::nullopt;
    case kDataFrameType:
      if (length < kStreamIdBytes || length > kMaxDataBody) return "bad data frame length";
      return std::nullopt;
    default:
      return "unknown frame type";
  }
}

HostFrame decode_frame_body(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (type == kDataFrameType) {
    DataFrame data;
    data.stream = read_be32(body.data());
    data.payload.assign(body.begin() + kStreamIdBytes, body.end());
    return data;
  }
  std::optional<Json> value =
      parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return FrameError{FrameErrorKind::kInvalidData, "control frame is not JSON"};
  if (!value->is_object()) {
    return FrameError{FrameErrorKind::kInvalidData, "control frame is not an object"};
  }
  return ControlFrame{std::move(*value)};
}

namespace {

Bytes encode_frame(std::uint8_t type, std::size_t body_bytes) {
  Bytes frame(kFrameHeaderBytes + body_bytes);
  put_be32(frame.data(), static_cast<std::uint32_t>(body_bytes));
  frame[4] = type;
  return frame;
}

}  // namespace

Bytes encode_control_frame(std::string_view json_text) {
  Bytes frame = encode_frame(kControlFrameType, json_text.size());
  std::memcpy(frame.data() + kFrameHeaderBytes, json_text.data(), json_text.size());
  return frame;
}

Bytes encode_data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload) {
  Bytes frame = encode_frame(kDataFrameType, kStreamIdBytes + payload.size());
  put_be32(frame.data() + kFrameHeaderBytes, stream);
  if (!payload.empty()) {
    std::memcpy(frame.data() + kFrameHeaderBytes + kStreamIdBytes, payload.data(),
                payload.size());
  }
  return frame;
}

// ---- Blocking threads ---------------------------------------------------------------------

namespace {

struct PoolCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

}  // namespace

// The handle that BlockingPool copies share; the threads hold only the core.
struct BlockingPool::State {
  std::shared_ptr<PoolCore> core = std::make_shared<PoolCore>();

  ~State() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(core->mu);
      core->stopping = true;
      dropped.swap(core->jobs);
    }
    core->cv.notify_all();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(core->mu);
      core->jobs.push_back(std::move(job));
    }
    core->cv.notify_one();
  }
};

BlockingPool::BlockingPool(int threads) : state_(std::make_shared<State>()) {
  for (int i = 0; i < threads; ++i) {
    std::thread([core = state_->core] { core->run(); }).detach();
  }
}

// ---- Standard input -----------------------------------------------------------------------

namespace {

// The reader thread reads ahead into a ring of this size while the main thread takes frames
// out of it, so a steady stream of frames costs no thread switch per read.
constexpr std::size_t kRingBytes = 1024 * 1024;
// The reader waits for at least this much room before its next read, so that it is not woken
// for every frame taken.
constexpr std::size_t kMinReadRoom = 128 * 1024;
static_assert(kRingBytes - kMinReadRoom >= kFrameHeaderBytes + kMaxDataBody);
// The capacity asked for a pipe on standard input (the default limit for unprivileged
// processes in /proc/sys/fs/pipe-max-size).
constexpr std::size_t kPipeBytes = 1024 * 1024;

// Why a wait for buffered bytes ended: the bytes are there, the input ended or failed (see
// the reader's state), or the waiting call was cancelled.
struct ReadOutcome {
  bool cancelled = false;
};

}  // namespace

struct StdinReader::State {
  State(BlockingPool p, int f)
      : pool(std::move(p)), fd(f), ring(new std::uint8_t[kRingBytes]) {}

  BlockingPool pool;
  const int fd;
  // Bytes [head, tail) (positions counted since the start, taken modulo kRingBytes) are
  // buffered; only the main side reads them. The reader writes only outside them.
  const std::unique_ptr<std::uint8_t[]> ring;

  std::mutex mu;
  std::condition_variable room;
  std::uint64_t head = 0;            // guarded by mu; advanced by read_host_frame
  std::uint64_t tail = 0;            // guarded by mu; advanced by the reader
  bool reader_started = false;       // guarded by mu
  bool reader_waiting = false;       // guarded by mu: waiting for room
  bool eof = false;                  // guarded by mu; final
  int error = 0;                     // guarded by mu; final
  std::size_t waiter_need = 0;       // guarded by mu
  CompletionPtr<ReadOutcome> waiter; // guarded by mu
  DoneSignal ended;                  // fired when the reader loop returns

  std::size_t buffered_locked() const { return static_cast<std::size_t>(tail - head); }

  // Copies n buffered bytes starting at position `at` out of the ring.
  // Appends n buffered bytes starting at position `at` to `to` (no zero-fill first).
  void append_out(std::uint64_t at, std::size_t n, Bytes& to) const {
    const std::size_t offset = static_cast<std::size_t>(at % kRingBytes);
    const std::size_t first = std::min(n, kRingBytes - offset);
    to.reserve(to.size() + n);
    to.insert(to.end(), ring.get() + offset, ring.get() + offset + first);
    to.insert(to.end(), ring.get(), ring.get() + (n - first));
  }

  void copy_out(std::uint64_t at, std::size_t n, std::uint8_t* to) const {
    if (n == 0) return;  // `to` may be null then
    const std::size_t offset = static_cast<std::size_t>(at % kRingBytes);
    const std::size_t first = std::min(n, kRingBytes - offset);
    std::memcpy(to, ring.get() + offset, first);
    std::memcpy(to + first, ring.get(), n - first);
  }
};

StdinReader::StdinReader(BlockingPool pool, int fd)
    : state_(std::make_shared<State>(std::move(pool), fd)) {}

DoneSignal StdinReader::input_ended() const { return state_->ended; }

namespace {

// The reader loop on a blocking thread: fills the ring until the input ends or fails. It holds
// that thread for as long as the input lasts.
void reader_loop(const std::shared_ptr<StdinReader::State>& s) {
  // A larger pipe lets the host write ahead and each read bring many frames. This changes only
  // the pipe's capacity (no flag of the shared open file description); not a pipe, or over the
  // system's limit: nothing changes.
  (void)::fcntl(s->fd, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  for (;;) {
    std::size_t offset, length;
    {
      std::unique_lock lock(s->mu);
      while (kRingBytes - s->buffered_locked() < kMinReadRoom) {
        s->reader_waiting = true;
        s->room.wait(lock);
      }
      s->reader_waiting = false;
      offset = static_cast<std::size_t>(s->tail % kRingBytes);
      length = std::min(kRingBytes - s->buffered_locked(), kRingBytes - offset);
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
  std::size_t bytes = 0;
  bool eof = false;
  int error = 0;
};

Buffered snapshot(StdinReader::State& s) {
  std::lock_guard lock(s.mu);
  return Buffered{s.buffered_locked(), s.eof, s.error};
}

// Waits until at least `need` bytes are buffered, the input has ended or failed, or the wait
// is cancelled.
asio::awaitable<ReadOutcome> wait_for_bytes(std::shared_ptr<StdinReader::State> s,
                                            std::size_t need) {
  return wait_for_completion<ReadOutcome>([s, need](CompletionPtr<ReadOutcome> done,
                                                   asio::cancellation_slot slot) {
    std::unique_lock lock(s->mu);
    if (s->buffered_locked() >= need || s->eof || s->error != 0) {
      lock.unlock();
      done->complete(ReadOutcome{});
      return;
    }
    if (!s->reader_started) {
      s->reader_started = true;
      s->pool.state()->post([s] { reader_loop(s); });
    }
    s->waiter_need = need;
    s->waiter = std::move(done);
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

// Buffered bytes after waiting for `need` of them (or for the end of input); nullopt when the
// wait was cancelled.
asio::awaitable<std::optional<Buffered>> buffered_at_least(
    std::shared_ptr<StdinReader::State> s, std::size_t need) {
  Buffered now = snapshot(*s);
  if (now.bytes >= need || now.eof || now.error != 0) co_return now;
  ReadOutcome outcome = co_await wait_for_bytes(s, need);
  if (outcome.cancelled) co_return std::nullopt;
  co_return snapshot(*s);
}

FrameError read_error(const Buffered& b) {
  return FrameError{FrameErrorKind::kRead, std::system_category().message(b.error)};
}

}  // namespace

asio::awaitable<HostFrame> read_host_frame(StdinReader reader) {
  std::shared_ptr<StdinReader::State> s = reader.state();
  std::optional<Buffered> got = co_await buffered_at_least(s, kFrameHeaderBytes);
  if (!got) co_return FrameError{FrameErrorKind::kCancelled, "read cancelled"};
  if (got->bytes < kFrameHeaderBytes) {
    if (got->error != 0) co_return read_error(*got);
    if (got->bytes == 0) co_return EndOfInput{};
    co_return FrameError{FrameErrorKind::kInvalidData, "truncated frame header"};
  }
  // Only this call moves head, so the buffered bytes stay put while it looks at them.
  const std::uint64_t at = s->head;
  std::uint8_t header[kFrameHeaderBytes];
  s->copy_out(at, kFrameHeaderBytes, header);
  const std::uint32_t length = read_be32(header);
  const std::uint8_t type = header[4];
  if (auto error = check_frame_header(length, type)) {
    co_return FrameError{FrameErrorKind::kInvalidData, std::string(*error)};
  }
  const std::size_t frame_bytes = kFrameHeaderBytes + length;
  got = co_await buffered_at_least(s, frame_bytes);
  if (!got) co_return FrameError{FrameErrorKind::kCancelled, "read cancelled"};
  if (got->bytes < frame_bytes) {
    if (got->error != 0) co_return read_error(*got);
    co_return FrameError{FrameErrorKind::kUnexpectedEof, "early eof"};
  }
  HostFrame frame;
  if (type == kDataFrameType) {
    DataFrame data;
    std::uint8_t stream[kStreamIdBytes];
    s->copy_out(at + kFrameHeaderBytes, kStreamIdBytes, stream);
    data.stream = read_be32(stream);
    s->append_out(at + kFrameHeaderBytes + kStreamIdBytes, length - kStreamIdBytes, data.payload);
    frame = std::move(data);
  } else {
    Bytes body;
    s->append_out(at + kFrameHeaderBytes, length, body);
    frame = decode_frame_body(type, body);
  }
  {
    std::lock_guard lock(s->mu);
    s->head += frame_bytes;
    if (s->reader_waiting && kRingBytes - s->buffered_locked() >= kMinReadRoom) {
      s->room.notify_one();
    }
  }
  co_return frame;
}

asio::awaitable<std::optional<HostFrame>> read_host_frame_for(
    StdinReader reader, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto raced = co_await (read_host_frame(std::move(reader)) ||
                         timer.async_wait(asio::use_awaitable));
  co_return std::visit(
      [](auto&& alternative) -> std::optional<HostFrame> {
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>) {
          return std::nullopt;
        } else {
          return HostFrame(std::move(alternative));
        }
      },
      std::move(raced));
}

// ---- Standard output ----------------------------------------------------------------------

namespace {

// Frames are gathered up to this size before a write; a larger frame goes out with them.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// Writes all of the pieces, retrying short writes.
std::error_code write_all(int fd, std::span<const std::uint8_t> first,
                          std::span<const std::uint8_t> second) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(second.data()), second.size()}};
  int index = iov[0].iov_len == 0 ? 1 : 0;
  while (index < 2) {
    ssize_t n = ::writev(fd, iov + index, 2 - index);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    auto done = static_cast<std::size_t>(n);
    while (index < 2 && done >= iov[index].iov_len) {
      done -= iov[index].iov_len;
      ++index;
    }
    if (index < 2) {
      iov[index].iov_base = static_cast<std::uint8_t*>(iov[index].iov_base) + done;
      iov[index].iov_len -= done;
    }
    while (index < 2 && iov[index].iov_len == 0) ++index;
  }
  return {};
}

}  // namespace

struct StdoutWriter::State {
  State(BlockingPool p, int f) : pool(std::move(p)), fd(f) { buf.reserve(kWriteBufferBytes); }
  BlockingPool pool;
  const int fd;
  Bytes buf;
};

StdoutWriter::StdoutWriter(BlockingPool pool, int fd)
    : state_(std::make_shared<State>(std::move(pool), fd)) {}

namespace {

// The result of a blocking write; an error_code alone would be thrown by use_awaitable.
struct WriteOutcome {
  std::error_code ec;
};

// Writes the buffer and then `extra` on a blocking thread. A plain function: g++ 12 mishandles
// lambdas that are temporaries of a co_await expression inside a coroutine.
asio::awaitable<WriteOutcome> write_on_pool(std::shared_ptr<StdoutWriter::State> s,
                                            std::shared_ptr<Bytes> extra) {
  return wait_for_completion<WriteOutcome>(
      [s, extra](CompletionPtr<WriteOutcome> done, asio::cancellation_slot) {
        auto shared_done = std::make_shared<CompletionPtr<WriteOutcome>>(std::move(done));
        s->pool.state()->post([s, extra, shared_done] {
          (*shared_done)->complete(WriteOutcome{write_all(s->fd, s->buf, *extra)});
        });
      });
}

// Writes the buffer and then `extra`; empties the buffer.
asio::awaitable<std::error_code> write_out(std::shared_ptr<StdoutWriter::State> s, Bytes extra) {
  WriteOutcome outcome = co_await write_on_pool(s, std::make_shared<Bytes>(std::move(extra)));
  s->buf.clear();
  co_return outcome.ec;
}

}  // namespace

asio::awaitable<std::error_code> StdoutWriter::write(Bytes frame) {
  if (state_->buf.size() + frame.size() <= kWriteBufferBytes) {
    state_->buf.insert(state_->buf.end(), frame.begin(), frame.end());
    co_return std::error_code();
  }
  co_return co_await write_out(state_, std::move(frame));
}

asio::awaitable<std::error_code> StdoutWriter::flush() {
  if (state_->buf.empty()) co_return std::error_code();
  co_return co_await write_out(state_, Bytes());
}

// ---- FrameQueue ---------------------------------------------------------------------------

struct FrameQueueState {
  explicit FrameQueueState(std::size_t c) : capacity(c) {}

  struct WaitingSender {
    Bytes frame;
    CompletionPtr<bool> done;  // true: queued; false: dropped
  };

  const std::size_t capacity;
  std::mutex mu;
  std::deque<Bytes> frames;                         // guarded by mu
  std::deque<WaitingSender> waiting_senders;        // guarded by mu
  CompletionPtr<std::optional<Bytes>> receiver_waiting;  // guarded by mu
  bool senders_gone = false;                        // guarded by mu
  bool receiver_gone = false;                       // guarded by mu

  // Queues `frame` if there is room or the receiver is gone (dropping it); returns false,
  // leaving `frame` alone, when the caller has to wait.
  bool try_send(Bytes& frame, std::unique_lock<std::mutex>& lock) {
    if (receiver_gone) return true;
    if (receiver_waiting) {
      CompletionPtr<std::optional<Bytes>> receiver = std::move(receiver_waiting);
      lock.unlock();
      receiver->complete(std::move(frame));
      return true;
    }
    if (frames.size() < capacity) {
      frames.push_back(std::move(frame));
      return true;
    }
    return false;
  }

  // Takes the next frame and lets the first waiting sender in; nullopt when none is queued.
  std::optional<Bytes> try_receive(CompletionPtr<bool>& admitted) {
    if (frames.empty()) return std::nullopt;
    Bytes frame = std::move(frames.front());
    frames.pop_front();
    if (!waiting_senders.empty()) {
      frames.push_back(std::move(waiting_senders.front().frame));
      admitted = std::move(waiting_senders.front().done);
      waiting_senders.pop_front();
    }
    return frame;
  }
};

struct FrameSender::Token {
  explicit Token(std::shared_ptr<FrameQueueState> q) : queue(std::move(q)) {}
  ~Token() {
    CompletionPtr<std::optional<Bytes>> receiver;
    {
      std::lock_guard lock(queue->mu);
      queue->senders_gone = true;
      if (queue->frames.empty()) receiver = std::move(queue->receiver_waiting);
    }
    if (receiver) receiver->complete(std::nullopt);
  }
  std::shared_ptr<FrameQueueState> queue;
};

struct FrameQueueAccess {
  static FrameQueue make(std::size_t capacity) {
    auto state = std::make_shared<FrameQueueState>(capacity);
    FrameQueue q;
    q.sender.token_ = std::make_shared<FrameSender::Token>(state);
    q.receiver.state_ = std::move(state);
    return q;
  }
  static const std::shared_ptr<FrameQueueState>& queue(const FrameSender& s) {
    return s.token_->queue;
  }
};

FrameQueue make_frame_queue(std::size_t capacity) { return FrameQueueAccess::make(capacity); }

namespace {

// Queues `frame` once there is room (true), or drops it when the receiver goes (false).
asio::awaitable<bool> wait_for_room(std::shared_ptr<FrameQueueState> q, Bytes frame) {
  return wait_for_completion<bool>(
      [q, frame = std::move(frame)](CompletionPtr<bool> done, asio::cancellation_slot) mutable {
        std::unique_lock lock(q->mu);
        if (q->try_send(frame, lock)) {
          if (lock.owns_lock()) lock.unlock();
          done->complete(true);
          return;
        }
        q->waiting_senders.push_back({std::move(frame), std::move(done)});
      });
}

// The next frame once one is queued, or nullopt once none can come.
asio::awaitable<std::optional<Bytes>> wait_for_frame(std::shared_ptr<FrameQueueState> q) {
  return wait_for_completion<std::optional<Bytes>>(
      [q](CompletionPtr<std::optional<Bytes>> done, asio::cancellation_slot) {
        CompletionPtr<bool> admitted;
        std::optional<Bytes> frame;
        {
          std::lock_guard lock(q->mu);
          frame = q->try_receive(admitted);
          if (!frame && !q->senders_gone && !q->receiver_gone) {
            q->receiver_waiting = std::move(done);
            return;
          }
        }
        if (admitted) admitted->complete(true);
        done->complete(std::move(frame));
      });
}

}  // namespace

asio::awaitable<void> send_frame(FrameSender sender, Bytes frame) {
  if (!sender) co_return;
  std::shared_ptr<FrameQueueState> q = FrameQueueAccess::queue(sender);
  {
    std::unique_lock lock(q->mu);
    if (q->try_send(frame, lock)) co_return;
  }
  co_await wait_for_room(std::move(q), std::move(frame));
}

asio::awaitable<void> send_control(FrameSender sender, Json message) {
  std::string text = write_json(message);
  if (text.size() > kMaxControlBody) co_return;
  co_await send_frame(std::move(sender), encode_control_frame(text));
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

asio::awaitable<std::optional<Bytes>> FrameReceiver::receive() {
  std::shared_ptr<FrameQueueState> q = state_;
  if (!q) co_return std::nullopt;
  {
    CompletionPtr<bool> admitted;
    std::optional<Bytes> frame;
    {
      std::lock_guard lock(q->mu);
      frame = q->try_receive(admitted);
      if (!frame && (q->senders_gone || q->receiver_gone)) co_return std::nullopt;
    }
    if (admitted) admitted->complete(true);
    if (frame) co_return frame;
  }
  co_return co_await wait_for_frame(std::move(q));
}

bool FrameReceiver::has_frame() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->frames.empty();
}

void FrameReceiver::release() {
  std::shared_ptr<FrameQueueState> q = std::move(state_);
  if (!q) return;
  std::deque<FrameQueueState::WaitingSender> senders;
  CompletionPtr<std::optional<Bytes>> receiver;
  {
    std::lock_guard lock(q->mu);
    q->receiver_gone = true;
    q->frames.clear();
    senders.swap(q->waiting_senders);
    receiver = std::move(q->receiver_waiting);
  }
  for (auto& s : senders) s.done->complete(false);
  if (receiver) receiver->complete(std::nullopt);
}

asio::awaitable<void> run_stdout_writer(FrameReceiver receiver, StdoutWriter out) {
  for (;;) {
    std::optional<Bytes> frame = co_await receiver.receive();
    if (!frame) break;
    if (co_await out.write(std::move(*frame))) break;
    if (!receiver.has_frame() && co_await out.flush()) break;
  }
  (void)co_await out.flush();
  receiver.release();
}

// ---- Completion of a task -----------------------------------------------------------------

struct DoneSignal::State {
  mutable std::mutex mu;
  bool fired = false;                             // guarded by mu
  std::vector<std::function<void()>> on_fire;     // guarded by mu
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
    callbacks.swap(state_->on_fire);
  }
  for (auto& c : callbacks) c();
}

bool DoneSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

asio::awaitable<bool> DoneSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout);
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) co_return true;
    // Only a weak reference goes to the firing thread: the timer must be destroyed on its
    // executor's side, never by a blocking thread that may still be unwinding after the
    // timer's io_context is gone.
    state_->on_fire.push_back([weak = std::weak_ptr(timer), executor] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  // On a multi-threaded executor the cancel could run before the wait starts; the wait then
  // lasts the full timeout, and the result is still right.
  (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return fired();
}

DoneSignal start_stdout_writer(asio::any_io_executor executor, FrameReceiver receiver,
                               StdoutWriter out) {
  DoneSignal done;
  asio::co_spawn(executor, run_stdout_writer(std::move(receiver), std::move(out)),
                 [done](std::exception_ptr) mutable { done.fire(); });
  return done;
}

}  // namespace p2p
