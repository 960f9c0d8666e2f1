// The stdout writer: the buffer lives on the writer task's side; whole-buffer writes go to a
// blocking thread through lorquin::write_all and resume the task on its executor.
#include "ipc/stdout_writer.h"

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <lorquin/write_all.h>

#include "ipc/completion.h"
#include "sidecar_limits.h"

namespace p2p {

struct StdoutWriter::State {
  State(BlockingPool p, int f) : pool(std::move(p)), fd(f) { buf.reserve(kStdoutBufferBytes); }
  BlockingPool pool;
  const int fd;
  Bytes buf;
};

StdoutWriter::StdoutWriter(BlockingPool pool, int fd)
    : state_(std::make_shared<State>(std::move(pool), fd)) {}

namespace {

using internal::CompletionPtr;

// The result of a blocking write; an error_code alone would be thrown by use_awaitable.
struct WriteOutcome {
  std::error_code ec;
};

// Writes the buffer and then `extra` on a blocking thread. A plain function: g++ 12 mishandles
// lambdas that are temporaries of a co_await expression inside a coroutine.
asio::awaitable<WriteOutcome> write_on_pool(std::shared_ptr<StdoutWriter::State> s,
                                            std::shared_ptr<Bytes> extra) {
  return internal::wait_for_completion<WriteOutcome>(
      [s, extra](CompletionPtr<WriteOutcome> done, asio::cancellation_slot) {
        auto shared_done = std::make_shared<CompletionPtr<WriteOutcome>>(std::move(done));
        s->pool.post([s, extra, shared_done] {
          const std::array<std::span<const std::uint8_t>, 2> pieces = {
              std::span<const std::uint8_t>(s->buf), std::span<const std::uint8_t>(*extra)};
          (*shared_done)->complete(WriteOutcome{lorquin::write_all(s->fd, pieces)});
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
  if (state_->buf.size() + frame.size() <= kStdoutBufferBytes) {
    state_->buf.insert(state_->buf.end(), frame.begin(), frame.end());
    co_return std::error_code();
  }
  co_return co_await write_out(state_, std::move(frame));
}

asio::awaitable<std::error_code> StdoutWriter::flush() {
  if (state_->buf.empty()) co_return std::error_code();
  co_return co_await write_out(state_, Bytes());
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

DoneSignal start_stdout_writer(asio::any_io_executor executor, FrameReceiver receiver,
                               StdoutWriter out) {
  DoneSignal done;
  asio::co_spawn(executor, run_stdout_writer(std::move(receiver), std::move(out)),
                 [done](std::exception_ptr) mutable { done.fire(); });
  return done;
}

}  // namespace p2p
