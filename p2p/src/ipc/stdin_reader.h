// The reader of the host's frames on standard input: a blocking thread reads ahead into a ring,
// and read_host_frame feeds the ring's bytes to a FrameDecoder on the caller's side. Standard
// input stays in blocking mode (the host shares its open file description). The io_context of a
// waiting coroutine must outlive the read in flight (in the sidecar it lives for the process).
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ipc/blocking_pool.h"
#include "ipc/done_signal.h"
#include "ipc/frame_codec.h"

namespace p2p {

// Buffered reader of the host's frames on `fd` (standard input by default). Copies share one
// buffer and one decoder. Used by one read_host_frame call at a time.
class StdinReader {
 public:
  // The first read_host_frame starts a reader loop on one of the pool's threads: it reads ahead
  // into a ring of kStdinRingBytes and holds that thread until the input ends or fails (so the
  // pool needs a second thread for the writer). When `fd` is a pipe, the loop asks for a pipe
  // capacity of kStdinPipeBytes so that the host can write ahead and one read brings many
  // frames.
  explicit StdinReader(BlockingPool pool, int fd = STDIN_FILENO);
  // Fires once the reader loop has met the end of input or a read error and has left its
  // thread. Until then `fd` must stay open (it is read from that thread).
  [[nodiscard]] DoneSignal input_ended() const;
  // Tests only, once input_ended has fired: whether the read-ahead ring holds `bytes`.
  [[nodiscard]] bool ring_holds_for_test(std::string_view bytes) const;
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Reads exactly one frame: a decoded frame, EndOfInput, a FrameError of the decoder (see
// FrameDecoder), or a read error with the system's description. A header's lengths are refused
// as soon as its 5 bytes are in, before any body byte is waited for. Supports per-operation
// cancellation: it then completes at once with kCancelled while the blocking read goes on; the
// next call picks up what that read brings. A data frame's payload may be lent from the
// read-ahead ring: it stays valid until the next call on this reader (take it as owned bytes to
// keep it longer). Requires: a single-threaded executor (the main thread's io_context).
asio::awaitable<HostFrame> read_host_frame(StdinReader reader);

// read_host_frame with a deadline: nullopt when `timeout` passes while the decoder still waits
// for bytes. The deadline and the reader settle the wait under the reader's mutex, so a frame
// whose bytes are in is returned even when the deadline passes in the same turn, and bytes that
// come after the deadline stay for the next call.
asio::awaitable<std::optional<HostFrame>> read_host_frame_for(
    StdinReader reader, std::chrono::steady_clock::duration timeout);

// Tests only: settles the wait of the read_host_frame_for call in flight as its deadline does
// when it passes now.
void expire_read_for_test(const StdinReader& reader);

}  // namespace p2p
