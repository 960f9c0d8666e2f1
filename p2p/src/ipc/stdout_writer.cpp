// The stdout writer: a loop on a blocking thread over FrameReceiver::take_blocking and
// lorquin::write_all. The frames it has taken are its own until written.
#include "ipc/stdout_writer.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <lorquin/write_all.h>

#include "sidecar_limits.h"

namespace p2p {

struct StdoutWriter::State {
  State(BlockingPool p, int f) : pool(std::move(p)), fd(f) {}
  BlockingPool pool;
  const int fd;
};

StdoutWriter::StdoutWriter(BlockingPool pool, int fd)
    : state_(std::make_shared<State>(std::move(pool), fd)) {}

namespace {

// Writes batches until the queue ends or a write fails.
void write_loop(int fd, FrameReceiver& receiver) {
  std::vector<OutFrame> frames;
  std::vector<std::span<const std::uint8_t>> runs;
  frames.reserve(kStdoutBatchFrames);
  runs.reserve(3 * kStdoutBatchFrames);
  while (receiver.take_blocking(frames, kStdoutBatchFrames)) {
    for (const OutFrame& frame : frames) {
      for (const std::span<const std::uint8_t> run : frame.runs()) {
        if (!run.empty()) runs.push_back(run);
      }
    }
    const bool failed = static_cast<bool>(lorquin::write_all(fd, runs));
    runs.clear();
    frames.clear();
    if (failed) return;
  }
}

}  // namespace

DoneSignal start_stdout_writer(FrameReceiver receiver, StdoutWriter out) {
  DoneSignal done;
  std::shared_ptr<StdoutWriter::State> s = out.state();
  auto shared_receiver = std::make_shared<FrameReceiver>(std::move(receiver));
  s->pool.post([s, shared_receiver, done]() mutable {
    write_loop(s->fd, *shared_receiver);
    shared_receiver->release();
    done.fire();
  });
  return done;
}

}  // namespace p2p
