// Standard output: the StdoutWriter loop, the only writer of standard output, a blocking thread
// of a BlockingPool that drains the FrameQueue and writes what it took with gathered writes.
// Standard output stays in blocking mode (the host shares its open file description).
#pragma once

#include <unistd.h>

#include <memory>

#include "ipc/blocking_pool.h"
#include "ipc/done_signal.h"
#include "ipc/frame_codec.h"
#include "ipc/frame_queue.h"

namespace p2p {

// Where standard output goes: the descriptor `fd` and the pool whose thread writes it.
class StdoutWriter {
 public:
  explicit StdoutWriter(BlockingPool pool, int fd = STDOUT_FILENO);
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Starts the only writer of standard output on one of the pool's threads, which it holds until
// it ends: it takes every frame queued (up to kStdoutBatchFrames) and writes them in order, each
// whole, with gathered writes and no copy, while the next frames queue up behind. Ends when the
// queue is closed and empty or a write fails; then releases the receiver (later frames are
// dropped) and fires the returned signal.
DoneSignal start_stdout_writer(FrameReceiver receiver, StdoutWriter out);

}  // namespace p2p
