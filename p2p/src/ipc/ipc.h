// The host link: frames on standard input and output, the FrameQueue that every task sends
// through, its single consumer run_stdout_writer, and the blocking threads that do the reads
// and writes. Standard input and output stay in blocking mode (the host shares their open
// file descriptions); plain read/write calls run on a BlockingPool and resume the caller's
// coroutine on its own executor. The io_contexts of waiting coroutines must outlive the reads
// and writes in flight (in the sidecar they live for the whole process).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ipc/json.h"

namespace p2p {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameHeaderBytes = 5;
inline constexpr std::size_t kMaxControlBody = 65536;
inline constexpr std::size_t kMaxDataBody = 65536;
inline constexpr std::size_t kStreamIdBytes = 4;
inline constexpr std::size_t kMaxDataPayload = kMaxDataBody - kStreamIdBytes;  // 65532
inline constexpr std::size_t kFrameQueueCapacity = 1024;
inline constexpr std::uint8_t kControlFrameType = 0;
inline constexpr std::uint8_t kDataFrameType = 1;

// ---- Frames -------------------------------------------------------------------------------

// A control frame's JSON object.
struct ControlFrame {
  Json object;
};
// A data frame: host-facing stream id and payload (0 to 65532 bytes).
struct DataFrame {
  std::uint32_t stream = 0;
  Bytes payload;
};
// Standard input ended cleanly at a frame boundary.
struct EndOfInput {};

enum class FrameErrorKind {
  kInvalidData,    // a malformed frame
  kUnexpectedEof,  // "early eof": the input ended inside a body
  kRead,           // reading standard input failed; the description is the system's
  kCancelled,      // the read_host_frame call was cancelled (its result is not a frame)
};
struct FrameError {
  FrameErrorKind kind = FrameErrorKind::kInvalidData;
  std::string description;
};

// One decoded frame from the host.
using HostFrame = std::variant<ControlFrame, DataFrame, EndOfInput, FrameError>;

// Header check of a host frame: the error text for a body length `length` with frame type
// `type`, or nullopt when the header is acceptable.
[[nodiscard]] std::optional<std::string_view> check_frame_header(std::uint32_t length,
                                                                 std::uint8_t type);
// Decodes a complete frame body whose header passed check_frame_header.
[[nodiscard]] HostFrame decode_frame_body(std::uint8_t type, std::span<const std::uint8_t> body);

// Encodes a control frame around `json_text` (no length check).
[[nodiscard]] Bytes encode_control_frame(std::string_view json_text);
// Encodes a data frame; requires payload.size() <= kMaxDataPayload.
[[nodiscard]] Bytes encode_data_frame(std::uint32_t stream, std::span<const std::uint8_t> payload);

// ---- Completion of a task -----------------------------------------------------------------

// Lets one task tell others that it has ended. Copies share the state. Thread-safe.
class DoneSignal {
 public:
  DoneSignal();
  void fire();
  [[nodiscard]] bool fired() const;
  // Waits until fired or until `timeout` has passed; returns whether it fired. Not cancellable.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- Blocking threads ---------------------------------------------------------------------

// A few detached threads that run blocking jobs. Copies share the threads. Destroying the last
// copy lets the threads end after their current job without joining them, so a read that
// blocks forever never holds up the end of the process.
class BlockingPool {
 public:
  explicit BlockingPool(int threads = 2);
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// ---- Standard input -----------------------------------------------------------------------

// Buffered reader of the host's frames on `fd` (standard input by default). Copies share one
// buffer. Used by one read_host_frame call at a time.
class StdinReader {
 public:
  // The first read_host_frame starts a reader loop on one of the pool's threads: it reads ahead
  // into a 1 MiB ring and holds that thread until the input ends or fails (so the pool needs a
  // second thread for the writer). When `fd` is a pipe, the loop asks for a 1 MiB pipe
  // capacity so that the host can write ahead and one read brings many frames.
  explicit StdinReader(BlockingPool pool, int fd = STDIN_FILENO);
  // Fires once the reader loop has met the end of input or a read error and has left its
  // thread. Until then `fd` must stay open (it is read from that thread).
  [[nodiscard]] DoneSignal input_ended() const;
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Reads exactly one frame. Header lengths are checked as soon as the 5 header bytes are in,
// before the body is waited for. Errors: "truncated frame header", "control frame too large",
// "bad data frame length", "unknown frame type", "control frame is not JSON", "control frame
// is not an object", "early eof", or a read error. Supports per-operation cancellation (for a
// deadline race): it then completes at once with kCancelled while the blocking read goes on;
// the next call picks up what that read brings. Requires: a single-threaded executor (the
// main thread's io_context).
asio::awaitable<HostFrame> read_host_frame(StdinReader reader);

// read_host_frame raced with a timer: nullopt when `timeout` passes first (the read is then
// cancelled as above). Note that awaitable_operators' `||` flattens a variant result: for
// `read_host_frame(r) || timer` the result is variant<ControlFrame, DataFrame, EndOfInput,
// FrameError, monostate>, not variant<HostFrame, monostate>; this helper undoes that.
asio::awaitable<std::optional<HostFrame>> read_host_frame_for(
    StdinReader reader, std::chrono::steady_clock::duration timeout);

// ---- Standard output ----------------------------------------------------------------------

// Buffered writer of standard output (`fd`). Copies share the buffer; one caller at a time.
class StdoutWriter {
 public:
  explicit StdoutWriter(BlockingPool pool, int fd = STDOUT_FILENO);
  // Adds `frame` to the buffer, first writing out the buffer (with the frame) when they do not
  // fit in it together. Fails when a write fails or accepts no byte.
  asio::awaitable<std::error_code> write(Bytes frame);
  // Writes out everything buffered.
  asio::awaitable<std::error_code> flush();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- FrameQueue ---------------------------------------------------------------------------

struct FrameQueueState;

// A sender of the FrameQueue. Copies are further senders; the queue closes for the receiver
// once the last sender is gone and the queued frames have been taken. Thread-safe.
class FrameSender {
 public:
  FrameSender() = default;  // no queue: every frame is dropped
  explicit operator bool() const { return token_ != nullptr; }
  void reset() { token_.reset(); }
  struct Token;

 private:
  friend struct FrameQueueAccess;
  std::shared_ptr<Token> token_;
};

// The receiving end; move-only. Releasing it drops every frame queued or sent later and lets
// every waiting sender go on (its frame dropped).
class FrameReceiver {
 public:
  FrameReceiver() = default;
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  ~FrameReceiver();

  // The next frame, waiting for one; nullopt once no sender is left and the queue is empty, or
  // after release().
  asio::awaitable<std::optional<Bytes>> receive();
  // Whether a frame is waiting right now.
  [[nodiscard]] bool has_frame() const;
  void release();

 private:
  friend struct FrameQueueAccess;
  std::shared_ptr<FrameQueueState> state_;
};

struct FrameQueue {
  FrameSender sender;
  FrameReceiver receiver;
};

// A new queue of `capacity` frames with one sender and its receiver.
[[nodiscard]] FrameQueue make_frame_queue(std::size_t capacity = kFrameQueueCapacity);

// Puts an encoded frame on the queue, waiting while it is full; drops it when the receiver has
// been released. Frames of one sender keep their order. Not cancellable.
asio::awaitable<void> send_frame(FrameSender sender, Bytes frame);

// Sends `message` as a control frame; a message whose compact text exceeds kMaxControlBody
// bytes is dropped without a trace.
asio::awaitable<void> send_control(FrameSender sender, Json message);

// The only writer of standard output: takes frames in order, writes each whole, flushes when
// the queue holds no further frame. Ends when the queue is closed and empty or a write or
// flush fails; then flushes once more, releases the receiver and returns.
asio::awaitable<void> run_stdout_writer(FrameReceiver receiver, StdoutWriter out);

// Starts run_stdout_writer on `executor`; the returned signal fires when it has ended.
DoneSignal start_stdout_writer(asio::any_io_executor executor, FrameReceiver receiver,
                               StdoutWriter out);

}  // namespace p2p
