// Records of admitted connections and host-visible streams, as the Node's tables hold them, and
// the two per-stream channels: the command queue (main loop and handlers -> the stream's writer)
// and the one-shot stop signal (-> the stream's reader). Records are guarded by the Node's tables
// lock; the halves of a queue or signal may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "mesh/connection.h"
#include "streams/stream_limits.h"

namespace p2p {

// One item of a stream's command queue, carried out in order by the stream's writer.
struct StreamCommand {
  struct Data {
    std::vector<std::uint8_t> bytes;
  };
  struct Segments {
    std::vector<std::uint32_t> lengths;
  };
  struct Finish {};
  struct Reset {
    std::uint32_t code = 0;
  };
  std::variant<Data, Segments, Finish, Reset> value;
};

namespace internal {

// Ends carry an error code: a value with an error is the end marker of the sending half.
using StreamCommandChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, StreamCommand)>;
using StopChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::uint32_t)>;

// The sending side of a channel. asio closes a channel by discarding what it buffers, so a
// sending side that goes away queues an end marker instead: the receiver takes what is queued,
// then sees the end. Move-only.
template <typename Channel, typename Value>
class SendingEnd {
 public:
  SendingEnd() = default;
  explicit SendingEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  SendingEnd(SendingEnd&&) = default;
  SendingEnd& operator=(SendingEnd&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~SendingEnd() { release(); }

  // Sends `value`; false without a channel or once the receiver has gone.
  bool send(Value value) {
    return channel_ && channel_->try_send(asio::error_code{}, std::move(value));
  }
  // Lets go of the channel without the end marker (for a one-shot that has been sent).
  void forget() { channel_.reset(); }
  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  void release() {
    if (channel_) {
      channel_->try_send(asio::error::eof, Value{});
      channel_.reset();
    }
  }
  std::shared_ptr<Channel> channel_;
};

// Receives the next value; none at the end marker or when the channel has been closed, after
// which the channel is closed so later receives end at once.
template <typename Channel, typename Value>
asio::awaitable<std::optional<Value>> receive_or_end(std::shared_ptr<Channel> channel);

// The next value if one is waiting; none otherwise. Sets `*ended` at the end marker.
template <typename Channel, typename Value>
std::optional<Value> try_receive_or_end(Channel& channel, bool* ended);

}  // namespace internal

// A way into a stream's command queue besides its sending half, for a send decided under the
// tables lock and made after it: it does not own the queue's end (dropping it queues no end
// marker), and a send after the end marker is dropped by the receiver. Copyable.
class StreamCommandPoster {
 public:
  StreamCommandPoster() = default;  // no queue: every send fails
  explicit StreamCommandPoster(std::shared_ptr<internal::StreamCommandChannel> channel)
      : channel_(std::move(channel)) {}

  // Queues `command`; false when the receiver has gone (the command is dropped).
  bool send(StreamCommand command) {
    return channel_ && channel_->try_send(asio::error_code{}, std::move(command));
  }

 private:
  std::shared_ptr<internal::StreamCommandChannel> channel_;
};

// The only sending half of a stream's unbounded command queue. Dropping it lets the receiver take
// what is queued and then see the queue closed.
class StreamCommandSender {
 public:
  StreamCommandSender() = default;  // no queue: every send fails
  explicit StreamCommandSender(std::shared_ptr<internal::StreamCommandChannel> channel)
      : end_(std::move(channel)) {}

  // Queues `command`; false when the receiver has gone (the command is dropped).
  bool send(StreamCommand command) { return end_.send(std::move(command)); }
  // A poster into the same queue.
  [[nodiscard]] StreamCommandPoster poster() const { return StreamCommandPoster(end_.channel()); }

 private:
  internal::SendingEnd<internal::StreamCommandChannel, StreamCommand> end_;
};

// The receiving half, owned by the stream's writer. Dropping it makes every later send fail.
class StreamCommandReceiver {
 public:
  explicit StreamCommandReceiver(std::shared_ptr<internal::StreamCommandChannel> channel)
      : channel_(std::move(channel)) {}
  StreamCommandReceiver(StreamCommandReceiver&&) = default;
  StreamCommandReceiver& operator=(StreamCommandReceiver&&) = delete;
  StreamCommandReceiver(const StreamCommandReceiver&) = delete;
  StreamCommandReceiver& operator=(const StreamCommandReceiver&) = delete;
  ~StreamCommandReceiver();

  // The next command in queue order; none once the sender is gone and the queue is empty.
  asio::awaitable<std::optional<StreamCommand>> receive();
  // The next command if one is queued now, without waiting.
  std::optional<StreamCommand> try_receive();

 private:
  std::shared_ptr<internal::StreamCommandChannel> channel_;
};

// Creates a stream's command queue; completions run on `executor` unless the waiter says otherwise.
std::pair<StreamCommandSender, StreamCommandReceiver> make_stream_command_queue(
    asio::any_io_executor executor);

// The sending half of a stream's one-shot stop signal; fired at most once, with a code.
class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<internal::StopChannel> channel) : end_(std::move(channel)) {}

  // Fires the signal with `code`; the sender is spent afterwards.
  void fire(std::uint32_t code) {
    end_.send(code);
    end_.forget();
  }

 private:
  internal::SendingEnd<internal::StopChannel, std::uint32_t> end_;
};

// The receiving half of a stop signal, owned by the stream's reader.
class StopSignalReceiver {
 public:
  explicit StopSignalReceiver(std::shared_ptr<internal::StopChannel> channel)
      : channel_(std::move(channel)) {}

  // The code the signal fired with; none when the sender went away without firing. Either
  // outcome is delivered once.
  asio::awaitable<std::optional<std::uint32_t>> wait();
  // Takes the code if the signal has fired by now; none otherwise.
  std::optional<std::uint32_t> try_wait();

 private:
  std::shared_ptr<internal::StopChannel> channel_;
};

std::pair<StopSignal, StopSignalReceiver> make_stop_signal(asio::any_io_executor executor);

// One host-visible stream, the value of the Node's `streams` table. Guarded by the tables lock,
// except `queued`, which the stream's writer lowers without it.
struct StreamRecord {
  std::optional<StopSignal> stop;
  StreamCommandSender commands;
  std::shared_ptr<std::atomic<std::uint64_t>> queued =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t conn = 0;
  SegmentBudget budget;
  std::uint32_t segmented_used = 0;
  bool counted = false;
  bool send_done = false;
  bool recv_done = false;
};

// One admitted connection, the value of the Node's `conns` table. Guarded by the tables lock.
struct ConnRecord {
  std::string endpoint;
  mesh::Connection connection;  // a clone of the handshaken connection
  std::string alpn;
  std::uint32_t closing = 0;
  std::uint32_t close_code = 0;
  std::array<std::uint8_t, 32> peer{};
  std::uint32_t open_streams = 0;
  std::uint32_t strikes = 0;
  std::uint8_t initiator = 0;
  bool paired = false;
};

// Takes every stream record of connection `conn` out of `streams`. Requires: the tables lock
// held; the caller drops the records after releasing it.
[[nodiscard]] std::vector<StreamRecord> take_conn_streams(
    std::unordered_map<std::uint32_t, StreamRecord>& streams, std::uint64_t conn);

// Marks a registered connection closing with `code` and asks the library to close it with the
// code and its name as the reason; the call does not wait. Requires: the tables lock held.
void mark_closing(ConnRecord& record, std::uint32_t code);

}  // namespace p2p
