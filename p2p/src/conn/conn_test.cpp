/*
 * Tests the stream command queue and the stop signal, running each coroutine on one io_context
 * driven by hand. Queued commands still reach the receiver after the sender is dropped. A receiver
 * already waiting is woken with the end when the sender goes. Sending fails once the receiver is
 * gone. A stop signal delivers only its first code, or an empty code when it is dropped without
 * firing.
 */
#include "conn/conn.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace p2p {
namespace {

// Receives until the queue reports closed; returns the sizes of the Data items seen.
asio::awaitable<std::vector<std::size_t>> drain(StreamCommandReceiver receiver) {
  std::vector<std::size_t> sizes;
  while (auto command = co_await receiver.receive()) {
    // Every item these tests queue is Data, so std::get reads its byte count directly.
    sizes.push_back(std::get<StreamCommand::Data>(command->value).bytes.size());
  }
  co_return sizes;
}

TEST(StreamCommandQueue, DeliversEverythingQueuedBeforeTheSenderWentAway) {
  asio::io_context io;
  auto [sender, receiver] = make_stream_command_queue(io.get_executor());
  // Queues 10, 20 and 30 bytes; each send must report success while the receiver still exists.
  for (std::size_t n : {10u, 20u, 30u}) {
    ASSERT_TRUE(sender.send(StreamCommand{StreamCommand::Data{std::vector<std::uint8_t>(n)}}));
  }
  { StreamCommandSender gone = std::move(sender); }
  std::vector<std::size_t> sizes;
  // The sender is already destroyed here, so drain must still collect all three items before it
  // sees the end.
  asio::co_spawn(io, drain(std::move(receiver)),
                 [&sizes](std::exception_ptr, std::vector<std::size_t> s) { sizes = s; });
  io.run();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 20, 30}));
}

TEST(StreamCommandQueue, AWaitingReceiverSeesTheEndWhenTheSenderGoes) {
  asio::io_context io;
  auto [sender, receiver] = make_stream_command_queue(io.get_executor());
  std::optional<std::vector<std::size_t>> sizes;
  asio::co_spawn(io, drain(std::move(receiver)),
                 [&sizes](std::exception_ptr, std::vector<std::size_t> s) { sizes = s; });
  // poll runs only the work that is ready, so drain starts and parks on receive; sizes is still
  // unset, which shows the receiver is waiting.
  io.poll();
  EXPECT_FALSE(sizes);
  { StreamCommandSender gone = std::move(sender); }
  // Destroying the sender is what wakes the parked receive, so run now completes drain.
  io.run();
  // Empty but engaged: the coroutine finished with zero items, rather than never finishing.
  EXPECT_EQ(sizes, std::vector<std::size_t>{});
}

TEST(StreamCommandQueue, SendingFailsOnceTheReceiverHasGone) {
  asio::io_context io;
  auto [sender, receiver] = make_stream_command_queue(io.get_executor());
  { StreamCommandReceiver gone = std::move(receiver); }
  // The receiver was destroyed just above, so send reports false instead of queueing the Finish
  // command.
  EXPECT_FALSE(sender.send(StreamCommand{StreamCommand::Finish{}}));
}

TEST(StopSignal, DeliversTheCodeOnceOrTheSendersEnd) {
  asio::io_context io;
  auto [fired, fired_receiver] = make_stop_signal(io.get_executor());
  auto [dropped, dropped_receiver] = make_stop_signal(io.get_executor());
  fired.fire(3);
  fired.fire(9);  // spent: ignored
  { StopSignal gone = std::move(dropped); }

  // The outer optional records whether the wait completed at all; the inner one holds the code, or
  // none when the signal ended without firing.
  std::optional<std::optional<std::uint32_t>> got_fired, got_dropped;
  asio::co_spawn(io, fired_receiver.wait(),
                 [&](std::exception_ptr, std::optional<std::uint32_t> c) { got_fired = c; });
  asio::co_spawn(io, dropped_receiver.wait(),
                 [&](std::exception_ptr, std::optional<std::uint32_t> c) { got_dropped = c; });
  io.run();
  EXPECT_EQ(got_fired, std::optional<std::optional<std::uint32_t>>(3u));
  // The dropped signal never fired, so its wait completes with an empty code.
  EXPECT_EQ(got_dropped, std::make_optional(std::optional<std::uint32_t>()));
}

}  // namespace
}  // namespace p2p
