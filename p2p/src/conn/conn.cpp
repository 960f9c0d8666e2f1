// Stream command queues and stop signals over asio's thread-safe channels.
#include "conn/conn.h"

#include <cstddef>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "gate/trust_gate.h"

namespace p2p {
namespace internal {

// Any error, whether the end marker a SendingEnd queues or an already closed channel, closes the
// channel, so later receives end at once and later sends fail.
template <typename Channel, typename Value>
asio::awaitable<std::optional<Value>> receive_or_end(std::shared_ptr<Channel> channel) {
  auto [ec, value] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    channel->close();
    co_return std::nullopt;
  }
  co_return std::move(value);
}

template <typename Channel, typename Value>
std::optional<Value> try_receive_or_end(Channel& channel, bool* ended) {
  std::optional<Value> out;
  // try_receive runs the handler only when a value or the end is ready, so with nothing queued out
  // stays empty and *ended stays false.
  channel.try_receive([&](asio::error_code ec, Value value) {
    if (ec) {
      *ended = true;
    } else {
      out = std::move(value);
    }
  });
  if (*ended) channel.close();
  return out;
}

}  // namespace internal

// Closing here makes every later send, through the sender or any poster, return false.
StreamCommandReceiver::~StreamCommandReceiver() {
  if (channel_) channel_->close();
}

asio::awaitable<std::optional<StreamCommand>> StreamCommandReceiver::receive() {
  return internal::receive_or_end<internal::StreamCommandChannel, StreamCommand>(channel_);
}

std::optional<StreamCommand> StreamCommandReceiver::try_receive() {
  bool ended = false;
  return internal::try_receive_or_end<internal::StreamCommandChannel, StreamCommand>(*channel_,
                                                                                     &ended);
}

std::pair<StreamCommandSender, StreamCommandReceiver> make_stream_command_queue(
    asio::any_io_executor executor) {
  // The queue is unbounded: the main loop bounds a stream's queued data by bytes instead.
  auto channel = std::make_shared<internal::StreamCommandChannel>(
      std::move(executor), std::numeric_limits<std::size_t>::max());
  return {StreamCommandSender(channel), StreamCommandReceiver(channel)};
}

asio::awaitable<std::optional<std::uint32_t>> StopSignalReceiver::wait() {
  return internal::receive_or_end<internal::StopChannel, std::uint32_t>(channel_);
}

std::optional<std::uint32_t> StopSignalReceiver::try_wait() {
  bool ended = false;
  return internal::try_receive_or_end<internal::StopChannel, std::uint32_t>(*channel_, &ended);
}

std::pair<StopSignal, StopSignalReceiver> make_stop_signal(asio::any_io_executor executor) {
  // One buffered slot is enough: it holds either the single fired code or the end marker of a
  // sender dropped unfired, never both, because fire forgets the channel.
  auto channel = std::make_shared<internal::StopChannel>(std::move(executor), 1);
  return {StopSignal(channel), StopSignalReceiver(channel)};
}

std::vector<StreamRecord> take_conn_streams(
    std::unordered_map<std::uint32_t, StreamRecord>& streams, std::uint64_t conn) {
  std::vector<StreamRecord> taken;
  // Erasing through the returned iterator keeps the walk valid. The records are moved out so the
  // caller can drop their senders after releasing the lock.
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second.conn == conn) {
      taken.push_back(std::move(it->second));
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void mark_closing(ConnRecord& record, std::uint32_t code) {
  // The closing flag is set before the library close is requested, so admission counts and
  // duplicate checks skip the record at once.
  record.closing = 1;
  record.close_code = code;
  record.connection.close(code, std::string(close_code_name(code)));
}

}  // namespace p2p
