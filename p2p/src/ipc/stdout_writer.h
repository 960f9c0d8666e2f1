// Standard output: the buffered StdoutWriter whose blocking writes run on a BlockingPool, and
// run_stdout_writer, the only task that writes standard output, draining the FrameQueue.
// Standard output stays in blocking mode (the host shares its open file description).
#pragma once

#include <unistd.h>

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ipc/blocking_pool.h"
#include "ipc/done_signal.h"
#include "ipc/frame_codec.h"
#include "ipc/frame_queue.h"

namespace p2p {

// Buffered writer of standard output (`fd`). Copies share the buffer; one caller at a time.
class StdoutWriter {
 public:
  explicit StdoutWriter(BlockingPool pool, int fd = STDOUT_FILENO);
  // Adds `frame` to the buffer; when the two together exceed kStdoutBufferBytes, writes out the
  // buffer and then the frame instead. Fails when a write fails or accepts no byte.
  asio::awaitable<std::error_code> write(Bytes frame);
  // Writes out everything buffered.
  asio::awaitable<std::error_code> flush();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The only writer of standard output: takes frames in order, writes each whole, flushes when
// the queue holds no further frame. Ends when the queue is closed and empty or a write or
// flush fails; then flushes once more, releases the receiver and returns.
asio::awaitable<void> run_stdout_writer(FrameReceiver receiver, StdoutWriter out);

// Starts run_stdout_writer on `executor`; the returned signal fires when it has ended.
DoneSignal start_stdout_writer(asio::any_io_executor executor, FrameReceiver receiver,
                               StdoutWriter out);

}  // namespace p2p
