#include "ipc/stdin_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc_test_support.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing::control;
using testing::data;
using testing::describe;
using testing::header;
using testing::Pipe;
using testing::run;
using testing::test_io;
using testing::write_text;

// Ends the input and waits until the reader has let go of the pipe's read end, so that its
// descriptor number cannot be reused under a reader that still reads it.
void finish_input(Pipe& pipe, const StdinReader& reader) {
  pipe.close_write();
  ASSERT_TRUE(run(test_io(), reader.input_ended().wait_for(60s)));
}

// describe(), and for a data frame also its payload's byte when every byte is that one, else
// "mixed": read while the frame is current, so a payload lent from the ring is checked in place.
std::string describe_uniform(const HostFrame& f) {
  const auto* d = std::get_if<DataFrame>(&f);
  if (d == nullptr || d->payload.size() == 0) return describe(f);
  const std::span<const std::uint8_t> bytes = d->payload.bytes();
  const bool uniform = std::all_of(bytes.begin(), bytes.end(),
                                   [&](std::uint8_t b) { return b == bytes.front(); });
  return describe(f) + " " + (uniform ? std::string(1, static_cast<char>(bytes.front())) : "mixed");
}

// Reads frames until the end of input or an error.
asio::awaitable<std::vector<std::string>> read_all(
    StdinReader reader, std::string (*line)(const HostFrame&) = describe) {
  std::vector<std::string> out;
  for (;;) {
    HostFrame f = co_await read_host_frame(reader);
    out.push_back(line(f));
    if (std::holds_alternative<EndOfInput>(f) || std::holds_alternative<FrameError>(f)) break;
  }
  co_return out;
}

// Feeds `input` into a pipe from a thread and reads frames until the end or an error.
std::vector<std::string> read_through_pipe(const std::string& input) {
  Pipe pipe;
  std::thread feeder([&] {
    EXPECT_TRUE(write_text(pipe.write_fd, input));
    pipe.close_write();
  });
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  std::vector<std::string> lines = run(test_io(), read_all(reader));
  feeder.join();
  finish_input(pipe, reader);
  return lines;
}

const std::string kInvalid = "error 0 ";

// The decoder's rules are checked in frame_codec_test; here, that the reader hands it the input
// and its end: frames, the clean end, and the errors at the end of input and inside a frame.
TEST(ReadHostFrame, HandsTheInputAndItsEndToTheDecoder) {
  const std::string big = std::string(65532, 'd');
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } kCases[] = {
      {"empty input", "", {"end"}},
      {"end after frames", control("{\"type\":\"hello\"}") + data(7, big),
       {"control {\"type\":\"hello\"}", "data 7 65532", "end"}},
      {"3 header bytes", control("{}") + header(9, 0).substr(0, 3),
       {"control {}", kInvalid + "truncated frame header"}},
      {"body cut short", header(10, 0) + "{}  ", {"error 1 early eof"}},
      {"data payload cut short", data(7, "abcdef").substr(0, 11), {"error 1 early eof"}},
      {"type 2", header(0, 2), {kInvalid + "unknown frame type"}},
      {"array", control("[]"), {kInvalid + "control frame is not an object"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_through_pipe(c.input), c.want);
  }
}

// A header that announces too much is refused at once, while the host still has the pipe open
// and has not sent a single body byte.
TEST(ReadHostFrame, RefusesLengthsBeforeAnyBodyByte) {
  for (const auto& head : {header(65537, 0), header(3, 1), header(65537, 1), header(1, 9)}) {
    Pipe pipe;
    ASSERT_TRUE(write_text(pipe.write_fd, head));
    StdinReader reader(BlockingPool(1), pipe.read_fd);
    HostFrame f = run(test_io(), read_host_frame(reader));
    ASSERT_TRUE(std::holds_alternative<FrameError>(f));
    EXPECT_EQ(std::get<FrameError>(f).kind, FrameErrorKind::kInvalidData);
    finish_input(pipe, reader);
  }
}

// Several times the ring's size in frames of many sizes: each payload arrives whole and
// unchanged, whether it was lent from the ring or copied across the ring's end or a read.
TEST(ReadHostFrame, ManyFramesSplitAcrossArbitraryReads) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    if (i % 3 == 0) {
      const char fill = static_cast<char>('a' + i % 26);
      const std::string payload(static_cast<std::size_t>(i * 211 % 65533), fill);
      input += data(i, payload);
      want.push_back("data " + std::to_string(i) + " " + std::to_string(payload.size()) +
                     (payload.empty() ? "" : std::string(" ") + fill));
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
      ASSERT_TRUE(write_text(pipe.write_fd, std::string_view(input).substr(at, n)));
      at += n;
      step = step * 7 % 100003 + 1;
    }
    pipe.close_write();
  });
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  std::vector<std::string> got = run(test_io(), read_all(reader, describe_uniform));
  feeder.join();
  finish_input(pipe, reader);
  EXPECT_EQ(got, want);
}

// A deadline race cancels the read; the read that was under way still delivers its bytes to
// the next call, and a frame begun before the cancel is completed by the next call.
TEST(ReadHostFrame, CancelledReadLeavesTheNextFrameIntact) {
  Pipe pipe;
  asio::io_context& io = test_io();
  StdinReader reader(BlockingPool(2), pipe.read_fd);
  EXPECT_EQ(run(io, read_host_frame_for(reader, 50ms)), std::nullopt);
  const std::string hello = control("{\"type\":\"hello\"}");
  ASSERT_TRUE(write_text(pipe.write_fd, hello.substr(0, 7)));
  EXPECT_EQ(run(io, read_host_frame_for(reader, 50ms)), std::nullopt);
  ASSERT_TRUE(write_text(pipe.write_fd, hello.substr(7)));
  pipe.close_write();
  auto next = run(io, read_host_frame_for(reader, 60s));
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), "control {\"type\":\"hello\"}");
  EXPECT_EQ(describe(run(io, read_host_frame(reader))), "end");
  finish_input(pipe, reader);
}

// The deadline of a read and the frame's last bytes can settle the same wait in one turn of the
// main io_context. Whichever settles it first, the frame comes out exactly once: from this call
// when the bytes won, else from the next one.
TEST(ReadHostFrame, FrameAndDeadlineInTheSameTurnKeepTheFrame) {
  const std::string hello = control("{\"type\":\"hello\"}");
  const struct {
    std::string name;
    bool deadline_first;
    std::vector<std::string> want;
  } kCases[] = {
      {"bytes first", false, {"control {\"type\":\"hello\"}", "end"}},
      {"deadline first", true, {"timeout", "control {\"type\":\"hello\"}", "end"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    StdinReader reader(BlockingPool(2), pipe.read_fd);
    asio::io_context io;
    std::vector<std::string> got;
    asio::co_spawn(io, read_host_frame_for(reader, 1h),
                   [&](std::exception_ptr e, std::optional<HostFrame> f) {
                     ASSERT_FALSE(e);
                     got.push_back(f ? describe(*f) : "timeout");
                   });
    // The call now waits for bytes; the reader loop waits in read().
    io.poll();
    ASSERT_TRUE(got.empty());
    if (c.deadline_first) expire_read_for_test(reader);
    ASSERT_TRUE(write_text(pipe.write_fd, hello));
    // Once the input has ended, the reader has settled the wait (if still open) for the bytes.
    finish_input(pipe, reader);
    expire_read_for_test(reader);
    io.run();
    io.restart();
    while (got.empty() || got.back() != "end") got.push_back(describe(run(io, read_host_frame(reader))));
    EXPECT_EQ(got, c.want);
  }
}

// Once decoded, a frame's bytes are gone from the read-ahead ring: a secret key sent in a
// control frame leaves no copy in the reader's memory.
TEST(ReadHostFrame, WipesDecodedFramesFromTheRing) {
  const std::string secret = "c2VjcmV0LWtleS10ZXh0LTAxMjM0NTY3ODlhYmNkZWY";
  const std::string payload = "payload-bytes-of-a-data-frame";
  const std::string body = "{\"secretKey\":\"" + secret + "\",\"type\":\"endpoint.open\"}";
  Pipe pipe;
  ASSERT_TRUE(write_text(pipe.write_fd, control(body) + data(3, payload)));
  pipe.close_write();
  StdinReader reader(BlockingPool(1), pipe.read_fd);
  EXPECT_EQ(run(test_io(), read_all(reader)),
            (std::vector<std::string>{"control " + body, "data 3 " +
                                      std::to_string(payload.size()), "end"}));
  ASSERT_TRUE(run(test_io(), reader.input_ended().wait_for(60s)));
  EXPECT_FALSE(reader.ring_holds_for_test(secret));
  EXPECT_FALSE(reader.ring_holds_for_test(payload));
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

}  // namespace
}  // namespace p2p
