// The FrameQueue: the bounded queue of frames that every task sends to the host through, with one
// receiver (the stdout writer, a blocking thread). Senders and the receiver may be on any
// thread; the queue's mutex is a leaf lock, and waiting senders are resumed on their own
// executors.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "ipc/frame_codec.h"
#include "ipc/json.h"
#include "sidecar_limits.h"

namespace p2p {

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

  // The next frame's bytes, waiting for one; nullopt once no sender is left and the queue is
  // empty, or after release().
  asio::awaitable<std::optional<Bytes>> receive();
  // Blocks the calling thread until a frame is queued, then moves up to `max` queued frames to
  // the end of `frames` (letting as many waiting senders in); false, taking none, once no
  // sender is left and the queue is empty, or after release(). For a blocking thread.
  [[nodiscard]] bool take_blocking(std::vector<OutFrame>& frames, std::size_t max);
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

// Puts a frame on the queue, waiting while it is full; drops it when the receiver has been
// released. Frames of one sender keep their order. Not cancellable.
asio::awaitable<void> send_frame(FrameSender sender, OutFrame frame);

// Sends `message` as a control frame; a message whose compact text exceeds kMaxControlBody
// bytes is dropped without a trace.
asio::awaitable<void> send_control(FrameSender sender, Json message);

}  // namespace p2p
