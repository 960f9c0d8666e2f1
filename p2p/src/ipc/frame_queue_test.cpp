/*
 * Exercises the FrameQueue on one io_context. A full queue parks senders and lets them in one per
 * frame taken, in order. Releasing the receiver frees every waiting sender and drops later frames.
 * The receiver sees the end once the last sender is gone and the queue is empty. send_control
 * drops oversized JSON and sends the rest.
 */
#include "ipc/frame_queue.h"

#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc_test_support.h"

namespace p2p {
namespace {

using testing::run;
using testing::test_io;

TEST(FrameQueue, FullQueueMakesSendersWaitInOrder) {
  asio::io_context& io = test_io();
  io.restart();
  FrameQueue q = make_frame_queue(3);
  std::vector<int> done;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, send_frame(q.sender, Bytes{static_cast<std::uint8_t>(i)}),
                   [&done, i](std::exception_ptr) { done.push_back(i); });
  }
  // With capacity 3, senders 0 to 2 queue at once and finish, while 3 and 4 wait in
  // waiting_senders.
  io.poll();
  EXPECT_EQ(done, std::vector<int>({0, 1, 2}));
  std::vector<int> got;
  auto take = [&] {
    auto f = run(io, q.receiver.receive());
    got.push_back(f ? (*f)[0] : -1);
  };
  take();
  // Taking frame 0 moves sender 3's frame into the queue, but its completion is only posted, so a
  // poll must run before 3 shows in done.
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
  // The spawned send holds its own copy of the sender, so resetting both copies still leaves the
  // queue open until frame 9 is queued.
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
  // Releasing completes the two waiting senders with false, and they finish on the next poll.
  q.receiver.release();
  io.poll();
  EXPECT_EQ(finished, 3);
  run(io, send_frame(q.sender, Bytes{2}));  // dropped at once
}

TEST(SendControl, DropsMessagesLongerThan65536Bytes) {
  asio::io_context& io = test_io();
  FrameQueue q = make_frame_queue();
  const std::string fits(65536 - 8, 'x');  // {"p":"..."} is 8 bytes around the text
  // This text is 65537 bytes, one over the limit, so it is dropped; the next one, at 65536,
  // arrives after a 5-byte header.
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
  // write_json emits the keys sorted, not in the order they were given.
  EXPECT_EQ(*second,
            encode_control_frame("{\"about\":\"hello\",\"code\":\"c\",\"type\":\"error\"}"));
  // Only two frames got in, and with the sender reset, the third receive gives nullopt.
  EXPECT_FALSE(run(io, q.receiver.receive()));
}

}  // namespace
}  // namespace p2p
