/*
 * Tests the host hello check, the hello text, the routing of data frames with its per-stream byte
 * budget, and the exit watchdog. The RouteDataFrame fixture gives a Node one stream record whose
 * command queue, stop signal and queued-byte counter the test holds the other ends of. It also
 * keeps the receiving end of the Node's frame queue, so control frames sent to the host can be
 * read back. deliver runs one handle_data_frame to completion on the fixture's private io_context,
 * and queued_commands and sent_controls then drain what it produced.
 */
#include "program.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "conn/conn.h"
#include "ipc/frame_queue.h"
#include "ipc/json.h"
#include "ipc/logger.h"
#include "node/node.h"

namespace p2p {
namespace {

// The version numbers must be plain unsigned integers: 2.0, 2e0, "2", -2 and -0 are refused even
// where the value would pass. 18446744073709551615 (the largest 64-bit unsigned value) is taken,
// while one more is refused.
TEST(HelloCompatible, NeedsUnsignedVersionsThatOverlapOurs) {
  const struct {
    const char* hello;
    bool want;
  } kCases[] = {
      {R"({"type":"hello","protocol":2,"minReaderVersion":2})", true},
      {R"({"type":"hello","protocol":3,"minReaderVersion":2})", true},
      {R"({"type":"hello","protocol":9,"minReaderVersion":0})", true},
      {R"({"protocol":2,"minReaderVersion":1,"extra":[1]})", true},
      {R"({"type":"hello","protocol":2,"minReaderVersion":3})", false},  // M above 2 and P
      {R"({"type":"hello","protocol":4,"minReaderVersion":3})", false},  // M above 2
      {R"({"type":"hello","protocol":1,"minReaderVersion":1})", false},  // P under 2
      {R"({"type":"hello","protocol":3,"minReaderVersion":4})", false},  // M above P
      {R"({"type":"hello","protocol":2.0,"minReaderVersion":2})", false},
      {R"({"type":"hello","protocol":2,"minReaderVersion":2e0})", false},
      {R"({"type":"hello","protocol":"2","minReaderVersion":2})", false},
      {R"({"type":"hello","protocol":-2,"minReaderVersion":2})", false},
      {R"({"type":"hello","protocol":2,"minReaderVersion":-0})", false},
      {R"({"type":"hello","protocol":2})", false},
      {R"({"type":"hello","minReaderVersion":2})", false},
      {R"({"type":"hello","protocol":18446744073709551615,"minReaderVersion":2})", true},
      {R"({"type":"hello","protocol":18446744073709551616,"minReaderVersion":2})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hello);
    const std::optional<Json> hello = parse_json(c.hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello_compatible(*hello), c.want);
  }
}

// The pid is read at run time because it changes per process; the rest of the text, key order
// included, must match exactly.
TEST(MakeHello, CarriesTheLoopbackFlagAndOurVersions) {
  const std::string text = write_json(make_hello(true));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(text,
            R"({"localNetwork":true,"loopbackOnly":true,"meshkit":"1.4.0","minReaderVersion":2,)"
            R"("name":"lorquin-p2p","pid":)" +
                pid + R"(,"protocol":2,"testRoot":false,"type":"hello","version":"0.1.0"})");
}

// A Node with an empty table, a queue whose receiving end the test reads, and one stream.
class RouteDataFrame : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kStream = 7;

  void SetUp() override {
    // The fixture keeps the receiver so sent_controls can read the control frames the Node sends
    // toward the host.
    FrameQueue queue = make_frame_queue(kFrameQueueCapacity);
    frames_ = std::move(queue.receiver);
    node_ = std::make_shared<Node>(std::move(queue.sender), make_logger(std::nullopt), false,
                                   io_.get_executor());
    // The receivers sit in optionals so a test can destroy the command receiver (as the writer
    // ending would) while the sender stays in the record.
    auto [sender, receiver] = make_stream_command_queue(io_.get_executor());
    auto [stop, stop_receiver] = make_stop_signal(io_.get_executor());
    commands_.emplace(std::move(receiver));
    stop_.emplace(std::move(stop_receiver));
    StreamRecord record;
    record.stop = std::move(stop);
    record.commands = std::move(sender);
    // The counter is shared before the record is moved into the table, so tests can read it and
    // lower it the way the writer does.
    queued_ = record.queued;
    node_->tables.lock()->streams.emplace(kStream, std::move(record));
  }

  // Runs handle_data_frame for one frame to completion.
  void deliver(std::uint32_t stream, std::size_t bytes) {
    bool done = false;
    DataFrame frame{stream, FramePayload(Bytes(bytes, 0xAB))};
    // The completion handler rethrows, so an exception inside handle_data_frame fails the test
    // instead of being lost; done proves the task finished.
    asio::co_spawn(io_, handle_data_frame(node_, std::move(frame)),
                   [&done](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     done = true;
                   });
    io_.run();
    // run returns once the context has no work left, and restart is needed before the next deliver
    // can run it again.
    io_.restart();
    ASSERT_TRUE(done);
  }

  // The control frames the host would have received so far, as compact JSON text.
  std::vector<std::string> sent_controls() {
    std::vector<std::string> out;
    // Each queued frame is received by its own small task, run to completion before the next
    // check.
    while (frames_.has_frame()) {
      std::optional<Bytes> frame;
      asio::co_spawn(
          io_,
          [](FrameReceiver* r) -> asio::awaitable<std::optional<Bytes>> {
            co_return co_await r->receive();
          }(&frames_),
          [&frame](std::exception_ptr, std::optional<Bytes> f) { frame = std::move(f); });
      io_.run();
      io_.restart();
      if (!frame) break;
      // Drops the 5-byte frame header, leaving the JSON body as text.
      out.emplace_back(frame->begin() + kFrameHeaderBytes, frame->end());
    }
    return out;
  }

  // Everything queued for the writer so far, in order.
  std::vector<StreamCommand> queued_commands() {
    std::vector<StreamCommand> out;
    while (auto command = commands_->try_receive()) out.push_back(std::move(*command));
    return out;
  }

  asio::io_context io_;
  FrameReceiver frames_;
  std::shared_ptr<Node> node_;
  std::optional<StreamCommandReceiver> commands_;
  std::optional<StopSignalReceiver> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_;
};

// 64 × 65532 = 4194048, plus 256 makes 4194304 = kMaxQueuedStreamBytes. A stream exactly at the
// budget is not over it, so no reset, stop or event follows. The empty payload makes the 66th
// command and adds nothing.
TEST_F(RouteDataFrame, QueuesExactlyTheBudgetThenResetsAndStops) {
  // 64 full payloads and one of 256 bytes make exactly 4 MiB.
  for (int i = 0; i < 64; ++i) deliver(kStream, kMaxDataPayload);
  deliver(kStream, 256);
  deliver(kStream, 0);  // an empty payload is queued like any other
  std::vector<StreamCommand> commands = queued_commands();
  ASSERT_EQ(commands.size(), 66u);
  std::uint64_t total = 0;
  for (const StreamCommand& c : commands) {
    ASSERT_TRUE(std::holds_alternative<StreamCommand::Data>(c.value));
    total += std::get<StreamCommand::Data>(c.value).bytes.size();
  }
  EXPECT_EQ(total, kMaxQueuedStreamBytes);
  EXPECT_FALSE(stop_->try_wait());
  EXPECT_TRUE(sent_controls().empty());

  // 4194304 + 1 goes over: Reset 3 is queued, the stop signal fires with 3, and one over_budget
  // event reaches the host.
  deliver(kStream, 1);
  commands = queued_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StreamCommand::Reset>(commands[0].value));
  EXPECT_EQ(std::get<StreamCommand::Reset>(commands[0].value).code, 3u);
  EXPECT_EQ(stop_->try_wait(), std::optional<std::uint32_t>(3));
  EXPECT_EQ(sent_controls(), std::vector<std::string>{
                                 R"({"reason":"over_budget","stream":7,"type":"stream.ended"})"});
  {
    auto tables = node_->tables.lock();
    const StreamRecord& record = tables->streams.at(kStream);
    EXPECT_TRUE(record.send_done);
    // The stop is taken out of the record, so it can fire only once.
    EXPECT_FALSE(record.stop.has_value());
  }
  // The byte that went over stays counted.
  EXPECT_EQ(queued_->load(), kMaxQueuedStreamBytes + 1);

  // Later data for the stream is dropped without a word.
  deliver(kStream, 10);
  EXPECT_TRUE(queued_commands().empty());
  EXPECT_TRUE(sent_controls().empty());
  EXPECT_EQ(queued_->load(), kMaxQueuedStreamBytes + 1);
}

// Each half is 2097152 bytes; the first two fill the budget exactly. After the simulated writer
// takes one half, the third brings the count back to 4194304, which is still within budget.
TEST_F(RouteDataFrame, BytesTakenByTheWriterMakeRoomAgain) {
  deliver(kStream, kMaxQueuedStreamBytes / 2);
  deliver(kStream, kMaxQueuedStreamBytes / 2);
  // The writer takes the first Data and lowers the counter for it.
  queued_->fetch_sub(kMaxQueuedStreamBytes / 2);
  deliver(kStream, kMaxQueuedStreamBytes / 2);
  EXPECT_EQ(queued_commands().size(), 3u);
  EXPECT_TRUE(sent_controls().empty());
}

// Stream 9 has no record, so nothing is queued or counted and no event is sent.
TEST_F(RouteDataFrame, DropsDataForUnknownStreamsSilently) {
  deliver(kStream + 2, 100);
  EXPECT_TRUE(queued_commands().empty());
  EXPECT_TRUE(sent_controls().empty());
  EXPECT_EQ(queued_->load(), 0u);
}

// The bytes are counted and kQueued is returned even though the send finds no receiver.
TEST_F(RouteDataFrame, DataForAWriterThatHasGoneIsDroppedButCounted) {
  commands_.reset();  // the writer has ended
  EXPECT_EQ(route_data_frame(*node_, kStream, Bytes(5)), RouteOutcome::kQueued);
  EXPECT_EQ(queued_->load(), 5u);
  EXPECT_TRUE(sent_controls().empty());
}

// Payload bytes lent by the stdin reader: dropped in place for an unknown stream, and for an open
// one queued as a buffer of the writer's own, unchanged when the lender reuses its bytes.
TEST_F(RouteDataFrame, LentPayloadsReachTheWriterAsBuffersOfTheirOwn) {
  Bytes ring(100, 0x11);
  EXPECT_EQ(route_data_frame(*node_, kStream + 2, FramePayload::lent(ring)),
            RouteOutcome::kDropped);
  EXPECT_EQ(route_data_frame(*node_, kStream, FramePayload::lent(ring)), RouteOutcome::kQueued);
  std::fill(ring.begin(), ring.end(), 0);
  std::vector<StreamCommand> commands = queued_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StreamCommand::Data>(commands[0].value));
  EXPECT_EQ(std::get<StreamCommand::Data>(commands[0].value).bytes, Bytes(100, 0x11));
  EXPECT_EQ(queued_->load(), 100u);
}

// EXPECT_EXIT runs the block in a child process. The pause loop stands for a process whose other
// threads never finish, so only the watchdog's exit, after kExitWatchdogDelay, can end it with
// status 7.
TEST(ExitWatchdog, EndsTheProcessWithItsStatusWhateverElseRuns) {
  EXPECT_EXIT(
      {
        std::thread(exit_watchdog, 7).detach();
        // The rest of the process hangs.
        for (;;) pause();
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace p2p
