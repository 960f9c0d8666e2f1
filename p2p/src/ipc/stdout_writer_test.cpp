#include "ipc/stdout_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc_test_support.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;
using testing::read_exact;
using testing::run;
using testing::test_io;
using testing::worker_io;

// Sends `count` messages {"s": sender, "i": 0, 1, ...} and counts each once queued.
asio::awaitable<void> send_numbered(FrameSender sender, int s, int count, std::string pad,
                                    std::atomic<int>* sent) {
  for (int i = 0; i < count; ++i) {
    // g++ 12 cannot compile a braced Json initializer inside a co_await expression.
    Json message = {{"s", s}, {"i", i}, {"pad", pad}};
    co_await send_control(sender, std::move(message));
    ++*sent;
  }
}

// 1500 messages from three senders while nobody reads standard output: the senders stall on the
// full queue, and once the host reads, every message arrives whole and in each sender's order.
TEST(StdoutWriter, BlockedOutputLosesAndReordersNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_fd, F_SETPIPE_SZ, 65536), 0);
  asio::io_context& workers = worker_io();
  workers.restart();
  BlockingPool pool(2);
  FrameQueue q = make_frame_queue();
  DoneSignal writer_done = start_stdout_writer(std::move(q.receiver), StdoutWriter(pool, pipe.write_fd));
  constexpr int kSenders = 3, kPerSender = 500;
  const std::string pad(900, 'p');
  std::atomic<int> sent{0};
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(workers, send_numbered(q.sender, s, kPerSender, pad, &sent), asio::detached);
  }
  q.sender.reset();
  std::thread run_workers([&] { workers.run(); });
  std::thread run_workers2([&] { workers.run(); });
  // About 1 KB per frame: the queue's 1024 frames plus the pipe and the writer's buffer hold
  // far fewer than 1500 frames, so the senders cannot have finished before the reading starts.
  while (sent.load() < 1024) std::this_thread::yield();
  EXPECT_LT(sent.load(), kSenders * kPerSender);

  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    std::string head = read_exact(pipe.read_fd, 5);
    ASSERT_EQ(head.size(), 5u);
    ASSERT_EQ(head[4], 0);
    std::uint32_t len = (std::uint32_t(std::uint8_t(head[0])) << 24) |
                        (std::uint32_t(std::uint8_t(head[1])) << 16) |
                        (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
    auto msg = parse_json(read_exact(pipe.read_fd, len));
    ASSERT_TRUE(msg);
    int s = (*msg)["s"].get<int>();
    ASSERT_EQ((*msg)["i"].get<int>(), next[s]++);
  }
  // All senders are gone: the writer drains and ends, having written nothing more.
  run_workers.join();
  run_workers2.join();
  EXPECT_TRUE(run(test_io(), writer_done.wait_for(60s)));
  pipe.close_write();
  EXPECT_EQ(read_exact(pipe.read_fd, 1), "");
}

// Sends `frames` in order.
asio::awaitable<void> send_all(FrameSender sender, std::vector<OutFrame> frames) {
  for (OutFrame& frame : frames) co_await send_frame(sender, std::move(frame));
}

// Data frames that lend runs of shared reads, between control frames, through a pipe of one
// page that the host drains in reads of odd sizes: every gathered write that the pipe cuts short
// goes on at the byte where it stopped, so the host reads each frame once, whole and in order,
// and the writer lets go of every read once its frames are out.
TEST(StdoutWriter, GatheredWritesCutShortKeepEveryByteInOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_fd, F_SETPIPE_SZ, 4096), 0);
  BlockingPool pool(2);
  FrameQueue q = make_frame_queue(16);
  DoneSignal done = start_stdout_writer(std::move(q.receiver), StdoutWriter(pool, pipe.write_fd));

  std::vector<std::shared_ptr<const Bytes>> reads;
  std::vector<OutFrame> frames;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    Bytes read(static_cast<std::size_t>(1 + i * 3001 % 70000));
    for (std::size_t k = 0; k < read.size(); ++k) read[k] = static_cast<std::uint8_t>(k * 7 + i);
    auto owner = std::make_shared<const Bytes>(std::move(read));
    const std::uint8_t carried[] = {static_cast<std::uint8_t>(i), 0xAB};
    for (OutFrame& frame : lend_data_frames(static_cast<std::uint32_t>(i),
                                            std::span(carried).first(i % 3), owner, *owner)) {
      frames.push_back(std::move(frame));
    }
    frames.push_back(encode_control_frame("{\"i\":" + std::to_string(i) + "}"));
    reads.push_back(std::move(owner));
  }
  for (const OutFrame& frame : frames) {
    const Bytes b = frame.flatten();
    want.append(b.begin(), b.end());
  }
  asio::io_context& io = test_io();
  asio::co_spawn(io, send_all(q.sender, std::move(frames)), asio::detached);
  q.sender.reset();
  std::thread senders([&] {
    io.restart();
    io.run();
  });
  std::string got;
  for (std::size_t step = 1; got.size() < want.size(); step = step * 5 % 9973 + 1) {
    const std::string piece = read_exact(pipe.read_fd, std::min(step, want.size() - got.size()));
    ASSERT_FALSE(piece.empty());
    got += piece;
  }
  senders.join();
  ASSERT_TRUE(run(test_io(), done.wait_for(60s)));
  EXPECT_TRUE(got == want);
  for (const auto& read : reads) EXPECT_EQ(read.use_count(), 1);
  pipe.close_write();
  EXPECT_EQ(read_exact(pipe.read_fd, 1), "");
}

// The host closes standard output: the writer ends at the first failing write, and later
// messages are dropped without blocking their senders.
TEST(StdoutWriter, ClosedOutputEndsTheWriterAndLaterSendsAreDropped) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  asio::io_context& io = test_io();
  BlockingPool pool(2);
  FrameQueue q = make_frame_queue();
  DoneSignal done = start_stdout_writer(std::move(q.receiver), StdoutWriter(pool, pipe.write_fd));
  run(io, send_control(q.sender, {{"type", "hello"}}));
  EXPECT_TRUE(run(io, done.wait_for(30s)));
  for (int i = 0; i < 2000; ++i) run(io, send_control(q.sender, {{"i", i}}));
}

}  // namespace
}  // namespace p2p
