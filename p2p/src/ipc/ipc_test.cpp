#include "ipc/ipc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ipc/logger.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    close_write();
    close_read();
  }
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  int read_fd = -1;
  int write_fd = -1;
};

// Reads exactly n bytes (or fewer at the end of input) from a blocking descriptor.
std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string header(std::uint32_t length, std::uint8_t type) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(type)};
}
std::string control(const std::string& body) { return header(body.size(), 0) + body; }
std::string data(std::uint32_t stream, const std::string& payload) {
  return header(payload.size() + 4, 1) + header(stream, 0).substr(0, 4) + payload;
}

// One line per decoded frame, for comparing sequences.
std::string describe(const HostFrame& frame) {
  if (auto* c = std::get_if<ControlFrame>(&frame)) return "control " + write_json(c->object);
  if (auto* d = std::get_if<DataFrame>(&frame)) {
    return "data " + std::to_string(d->stream) + " " + std::to_string(d->payload.size());
  }
  if (std::holds_alternative<EndOfInput>(frame)) return "end";
  const auto& e = std::get<FrameError>(frame);
  return "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.description;
}

// The io_contexts of the tests live until the process ends: a blocking thread may still be
// inside its post to an io_context when the coroutine it woke has already finished.
asio::io_context& test_io() {
  static asio::io_context io;
  return io;
}
asio::io_context& worker_io() {
  static asio::io_context io;
  return io;
}

// Runs `task` on `io` until it has finished; other work (waiting senders) may remain. The
// completion handler runs on `io` itself, so the io_context counts the task as work until then.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result.emplace(std::move(value));
  });
  io.restart();
  while (!result) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.restart();
  while (!finished) io.run_one();
  if (error) std::rethrow_exception(error);
}

// Ends the input and waits until the reader has let go of the pipe's read end, so that its
// descriptor number cannot be reused under a reader that still reads it.
void finish_input(Pipe& pipe, const StdinReader& reader) {
  pipe.close_write();
  ASSERT_TRUE(run(test_io(), reader.input_ended().wait_for(60s)));
}

// Feeds `input` into a pipe from a thread and decodes frames until the end or an error.
std::vector<std::string> decode_all(const std::string& input) {
  Pipe pipe;
  std::thread feeder([&] {
    EXPECT_TRUE(write_fully(pipe.write_fd, input));
    pipe.close_write();
  });
  asio::io_context& io = test_io();
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  auto lines = run(io, [](StdinReader r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      HostFrame f = co_await read_host_frame(r);
      out.push_back(describe(f));
      if (!std::holds_alternative<ControlFrame>(f) && !std::holds_alternative<DataFrame>(f)) break;
    }
    co_return out;
  }(reader));
  feeder.join();
  finish_input(pipe, reader);
  return lines;
}

const std::string kInvalid = "error 0 ";
const std::string kEarlyEof = "error 1 early eof";

TEST(ReadHostFrame, DecodesFramesAndChecksEveryRule) {
  const std::string big_object = "{\"p\":\"" + std::string(65536 - 8, 'x') + "\"}";
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } kCases[] = {
      {"empty input", "", {"end"}},
      {"end after a frame", control("{\"type\":\"hello\"}"),
       {"control {\"type\":\"hello\"}", "end"}},
      {"3 header bytes", control("{}") + header(9, 0).substr(0, 3),
       {"control {}", kInvalid + "truncated frame header"}},
      {"1 header byte", std::string(1, '\0'), {kInvalid + "truncated frame header"}},
      {"body cut short", header(10, 0) + "{}  ", {kEarlyEof}},
      {"data body cut short", header(10, 1) + "abc", {kEarlyEof}},
      {"control of 65536", control(big_object), {"control " + big_object, "end"}},
      {"control of 65537", header(65537, 0) + big_object + " ",
       {kInvalid + "control frame too large"}},
      {"data of 4", data(7, ""), {"data 7 0", "end"}},
      {"data of 3", header(3, 1) + "abc", {kInvalid + "bad data frame length"}},
      {"data of 65536", data(0xFFFFFFFF, std::string(65532, 'd')), {"data 4294967295 65532", "end"}},
      {"data of 65537", header(65537, 1), {kInvalid + "bad data frame length"}},
      {"type 2", header(0, 2), {kInvalid + "unknown frame type"}},
      {"type 255", header(2, 255) + "{}", {kInvalid + "unknown frame type"}},
      {"array", control("[]"), {kInvalid + "control frame is not an object"}},
      {"bare number", control("5"), {kInvalid + "control frame is not an object"}},
      {"empty control", control(""), {kInvalid + "control frame is not JSON"}},
      {"whitespace control", control(" \t"), {kInvalid + "control frame is not JSON"}},
      {"trailing byte", control("{}x"), {kInvalid + "control frame is not JSON"}},
      {"spaces and CRLF around", control("  {\"a\":1}\r\n"), {"control {\"a\":1}", "end"}},
      {"127 levels", control("{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"),
       {"control {\"a\":" + std::string(126, '[') + std::string(126, ']') + "}", "end"}},
      {"128 levels", control("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"),
       {kInvalid + "control frame is not JSON"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.input), c.want);
  }
}

// A header that announces too much is refused at once, while the host still has the pipe open
// and has not sent a single body byte.
TEST(ReadHostFrame, RefusesLengthsBeforeAnyBodyByte) {
  for (const auto& head : {header(65537, 0), header(3, 1), header(65537, 1), header(1, 9)}) {
    Pipe pipe;
    ASSERT_TRUE(write_fully(pipe.write_fd, head));
    asio::io_context& io = test_io();
    StdinReader reader(BlockingPool(1), pipe.read_fd);
    HostFrame f = run(io, read_host_frame(reader));
    ASSERT_TRUE(std::holds_alternative<FrameError>(f));
    EXPECT_EQ(std::get<FrameError>(f).kind, FrameErrorKind::kInvalidData);
    finish_input(pipe, reader);
  }
}

TEST(ReadHostFrame, ManyFramesSplitAcrossArbitraryReads) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    if (i % 3 == 0) {
      const std::string payload(static_cast<std::size_t>(i * 211 % 65533), 'a' + i % 26);
      input += data(i, payload);
      want.push_back("data " + std::to_string(i) + " " + std::to_string(payload.size()));
    } else {
      const std::string body = "{\"i\":" + std::to_string(i) + "}";
      input += control(body);
      want.push_back("control " + body);
    }
  }
  want.push_back("end");
  // The feeder writes in chunks of odd sizes so that headers and bodies straddle reads.
  Pipe pipe;
  std::thread feeder([&] {
    std::size_t at = 0, step = 1;
    while (at < input.size()) {
      std::size_t n = std::min(step, input.size() - at);
      ASSERT_TRUE(write_fully(pipe.write_fd, std::string_view(input).substr(at, n)));
      at += n;
      step = step * 7 % 100003 + 1;
    }
    pipe.close_write();
  });
  asio::io_context& io = test_io();
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  std::vector<std::string> got = run(io, [](StdinReader r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      HostFrame f = co_await read_host_frame(r);
      out.push_back(describe(f));
      if (std::holds_alternative<EndOfInput>(f) || std::holds_alternative<FrameError>(f)) break;
    }
    co_return out;
  }(reader));
  feeder.join();
  finish_input(pipe, reader);
  EXPECT_EQ(got, want);
}

// A deadline race cancels the read; the read that was under way still delivers its bytes to
// the next call.
TEST(ReadHostFrame, CancelledReadLeavesTheNextFrameIntact) {
  Pipe pipe;
  asio::io_context& io = test_io();
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  auto raced = run(io, read_host_frame_for(reader, 50ms));
  EXPECT_EQ(raced, std::nullopt);
  ASSERT_TRUE(write_fully(pipe.write_fd, control("{\"type\":\"hello\"}")));
  pipe.close_write();
  auto next = run(io, read_host_frame_for(reader, 60s));
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "control {\"type\":\"hello\"}");
  EXPECT_EQ(describe(run(io, read_host_frame(reader))), "end");
  finish_input(pipe, reader);
}

// A read that fails is passed through as a read error with the system's description.
TEST(ReadHostFrame, ReadFailureIsAReadError) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  StdinReader reader(BlockingPool(1), dir);
  HostFrame f = run(test_io(), read_host_frame(reader));
  ASSERT_TRUE(std::holds_alternative<FrameError>(f));
  EXPECT_EQ(std::get<FrameError>(f).kind, FrameErrorKind::kRead);
  EXPECT_EQ(std::get<FrameError>(f).description, std::system_category().message(EISDIR));
  EXPECT_TRUE(run(test_io(), reader.input_ended().wait_for(60s)));
  ::close(dir);
}

TEST(Frames, EncodeMatchesTheWireFormat) {
  EXPECT_EQ(encode_control_frame("{}"), Bytes({0, 0, 0, 2, 0, '{', '}'}));
  const std::uint8_t payload[] = {9, 8};
  EXPECT_EQ(encode_data_frame(0x01020304, payload), Bytes({0, 0, 0, 6, 1, 1, 2, 3, 4, 9, 8}));
  EXPECT_EQ(encode_data_frame(5, {}), Bytes({0, 0, 0, 4, 1, 0, 0, 0, 5}));
}

TEST(FrameQueue, FullQueueMakesSendersWaitInOrder) {
  asio::io_context& io = test_io();
  io.restart();
  FrameQueue q = make_frame_queue(3);
  std::vector<int> done;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, send_frame(q.sender, Bytes{static_cast<std::uint8_t>(i)}),
                   [&done, i](std::exception_ptr) { done.push_back(i); });
  }
  io.poll();
  EXPECT_EQ(done, std::vector<int>({0, 1, 2}));
  std::vector<int> got;
  auto take = [&] {
    auto f = run(io, q.receiver.receive());
    got.push_back(f ? (*f)[0] : -1);
  };
  take();
  io.poll();
  EXPECT_EQ(done, std::vector<int>({0, 1, 2, 3}));
  take();
  take();
  take();
  EXPECT_EQ(done, std::vector<int>({0, 1, 2, 3, 4}));
  take();
  EXPECT_EQ(got, std::vector<int>({0, 1, 2, 3, 4}));
  // The last sender goes: the receiver sees the end once the queue is empty.
  FrameSender second = q.sender;
  q.sender.reset();
  asio::co_spawn(io, send_frame(second, Bytes{9}), asio::detached);
  second.reset();
  take();
  take();
  EXPECT_EQ(got.back(), -1);
  EXPECT_EQ(got[got.size() - 2], 9);
}

TEST(FrameQueue, ReleasedReceiverDropsFramesAndFreesWaitingSenders) {
  asio::io_context& io = test_io();
  io.restart();
  FrameQueue q = make_frame_queue(1);
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, send_frame(q.sender, Bytes{1}), [&](std::exception_ptr) { ++finished; });
  }
  io.poll();
  EXPECT_EQ(finished, 1);
  q.receiver.release();
  io.poll();
  EXPECT_EQ(finished, 3);
  run(io, send_frame(q.sender, Bytes{2}));  // dropped at once
}

TEST(SendControl, DropsMessagesLongerThan65536Bytes) {
  asio::io_context& io = test_io();
  FrameQueue q = make_frame_queue();
  const std::string fits(65536 - 8, 'x');  // {"p":"..."} is 8 bytes around the text
  run(io, send_control(q.sender, {{"p", fits + "y"}}));
  run(io, send_control(q.sender, {{"p", fits}}));
  run(io, send_control(q.sender, {{"type", "error"}, {"about", "hello"}, {"code", "c"}}));
  q.sender.reset();
  auto first = run(io, q.receiver.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 5u + 65536u);
  EXPECT_EQ(*first, encode_control_frame("{\"p\":\"" + fits + "\"}"));
  auto second = run(io, q.receiver.receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, encode_control_frame("{\"about\":\"hello\",\"code\":\"c\",\"type\":\"error\"}"));
  EXPECT_FALSE(run(io, q.receiver.receive()));
}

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
  DoneSignal writer_done =
      start_stdout_writer(workers.get_executor(), std::move(q.receiver), StdoutWriter(pool, pipe.write_fd));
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
  EXPECT_TRUE(writer_done.fired());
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
  DoneSignal done = start_stdout_writer(io.get_executor(), std::move(q.receiver),
                                        StdoutWriter(pool, pipe.write_fd));
  run(io, send_control(q.sender, {{"type", "hello"}}));
  EXPECT_TRUE(run(io, done.wait_for(30s)));
  for (int i = 0; i < 2000; ++i) run(io, send_control(q.sender, {{"i", i}}));
}

TEST(DoneSignal, WaitEndsAtTheSignalOrTheTimeout) {
  asio::io_context& io = test_io();
  DoneSignal never;
  EXPECT_FALSE(run(io, never.wait_for(10ms)));
  DoneSignal soon;
  std::thread firing([soon]() mutable { soon.fire(); });
  EXPECT_TRUE(run(io, soon.wait_for(60s)));
  firing.join();
}

}  // namespace
}  // namespace p2p
