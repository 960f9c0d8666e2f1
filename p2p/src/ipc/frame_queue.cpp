// The FrameQueue: frames, waiting senders and a waiting receiver under one mutex; completions
// are posted to the waiters' executors outside it, and a blocked receiving thread is woken
// through a condition variable only when it sleeps.
#include "ipc/frame_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "ipc/completion.h"

namespace p2p {

using internal::CompletionPtr;
using internal::wait_for_completion;

struct FrameQueueState {
  explicit FrameQueueState(std::size_t c) : capacity(c) {}

  struct WaitingSender {
    OutFrame frame;
    CompletionPtr<bool> done;  // true: queued; false: dropped
  };

  const std::size_t capacity;
  std::mutex mu;
  std::deque<OutFrame> frames;                      // guarded by mu
  std::deque<WaitingSender> waiting_senders;        // guarded by mu
  CompletionPtr<std::optional<OutFrame>> receiver_waiting;  // guarded by mu
  std::condition_variable frame_ready;              // for a receiver blocked in take_blocking
  bool receiver_blocked = false;                    // guarded by mu: asleep on frame_ready
  bool senders_gone = false;                        // guarded by mu
  bool receiver_gone = false;                       // guarded by mu

  // Wakes a receiver that sleeps in take_blocking. Requires: mu held.
  void wake_blocked_receiver() {
    if (receiver_blocked) {
      receiver_blocked = false;
      frame_ready.notify_one();
    }
  }

  // Queues `frame` if there is room or the receiver is gone (dropping it); returns false,
  // leaving `frame` alone, when the caller has to wait.
  bool try_send(OutFrame& frame, std::unique_lock<std::mutex>& lock) {
    if (receiver_gone) return true;
    if (receiver_waiting) {
      CompletionPtr<std::optional<OutFrame>> receiver = std::move(receiver_waiting);
      lock.unlock();
      receiver->complete(std::move(frame));
      return true;
    }
    if (frames.size() < capacity) {
      frames.push_back(std::move(frame));
      wake_blocked_receiver();
      return true;
    }
    return false;
  }

  // Takes the next frame and lets the first waiting sender in; nullopt when none is queued.
  std::optional<OutFrame> try_receive(CompletionPtr<bool>& admitted) {
    if (frames.empty()) return std::nullopt;
    OutFrame frame = std::move(frames.front());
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
    CompletionPtr<std::optional<OutFrame>> receiver;
    {
      std::lock_guard lock(queue->mu);
      queue->senders_gone = true;
      queue->wake_blocked_receiver();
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
asio::awaitable<bool> wait_for_room(std::shared_ptr<FrameQueueState> q, OutFrame frame) {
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
asio::awaitable<std::optional<OutFrame>> wait_for_frame(std::shared_ptr<FrameQueueState> q) {
  return wait_for_completion<std::optional<OutFrame>>(
      [q](CompletionPtr<std::optional<OutFrame>> done, asio::cancellation_slot) {
        CompletionPtr<bool> admitted;
        std::optional<OutFrame> frame;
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

asio::awaitable<void> send_frame(FrameSender sender, OutFrame frame) {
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
    std::optional<OutFrame> frame;
    {
      std::lock_guard lock(q->mu);
      frame = q->try_receive(admitted);
      if (!frame && (q->senders_gone || q->receiver_gone)) co_return std::nullopt;
    }
    if (admitted) admitted->complete(true);
    if (frame) co_return frame->flatten();
  }
  std::optional<OutFrame> frame = co_await wait_for_frame(std::move(q));
  if (!frame) co_return std::nullopt;
  co_return frame->flatten();
}

bool FrameReceiver::take_blocking(std::vector<OutFrame>& frames, std::size_t max) {
  const std::shared_ptr<FrameQueueState>& q = state_;
  if (!q) return false;
  std::vector<CompletionPtr<bool>> admitted;
  std::size_t taken = 0;
  {
    std::unique_lock lock(q->mu);
    while (q->frames.empty() && !q->senders_gone && !q->receiver_gone) {
      q->receiver_blocked = true;
      q->frame_ready.wait(lock);
    }
    q->receiver_blocked = false;
    for (; taken < max; ++taken) {
      CompletionPtr<bool> in;
      std::optional<OutFrame> frame = q->try_receive(in);
      if (!frame) break;
      frames.push_back(std::move(*frame));
      if (in) admitted.push_back(std::move(in));
    }
  }
  for (CompletionPtr<bool>& in : admitted) in->complete(true);
  return taken > 0;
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
  CompletionPtr<std::optional<OutFrame>> receiver;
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

}  // namespace p2p
