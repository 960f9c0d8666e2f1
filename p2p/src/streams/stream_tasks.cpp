// Stream tasks and the writer.
#include "streams/stream_tasks.h"

#include <string>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "conn/deadline.h"
#include "node/node.h"
#include "sidecar_limits.h"
#include "streams/stream_reader.h"
#include "streams/stream_registry.h"

namespace p2p {
namespace {

// Announces the stream, starts its reader and runs its writer.
asio::awaitable<void> run_open_stream(StreamStart start, mesh::BiStream halves,
                                      const char* initiator) {
  // Sent before the reader starts, so the host sees "stream.opened" before any data or event of
  // the stream.
  Json opened{{"type", "stream.opened"},
              {"conn", start.conn},
              {"stream", static_cast<std::uint64_t>(start.stream)},
              {"initiator", initiator}};
  co_await send_control(start.node->frames, std::move(opened));
  // The reader runs beside the writer on the same executor. It takes the receive half and the stop
  // receiver, and the writer keeps the send half.
  start_stream_reader(co_await asio::this_coro::executor, start.node, start.conn, start.stream,
                      std::move(start.stop), start.limits, std::move(halves.recv));
  co_await pump_host_to_stream(std::move(start.node), start.stream, std::move(start.commands),
                               std::move(start.queued), std::move(halves.send));
}

// Hands all of `bytes` to the stream without copying them; the write's error, if it failed.
asio::awaitable<std::optional<std::error_code>> write_all(mesh::SendStream& send,
                                                          std::vector<std::uint8_t> bytes) {
  // The vector is moved into the library, so the bytes are not copied again. Only a failure is
  // reported, never the count written.
  mesh::Result<std::size_t> written = co_await send.write_owned(std::move(bytes));
  if (!written) co_return written.error();
  co_return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> segmented_header(std::span<const std::uint32_t> lengths) {
  // The count takes one byte and the header is 5 + 4 bytes per length: {3,5} gives FF FF FF FF 02
  // 00 00 00 03 00 00 00 05.
  std::vector<std::uint8_t> header{0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(lengths.size())};
  header.reserve(5 + 4 * lengths.size());
  for (const std::uint32_t length : lengths) {
    header.push_back(static_cast<std::uint8_t>(length >> 24));
    header.push_back(static_cast<std::uint8_t>(length >> 16));
    header.push_back(static_cast<std::uint8_t>(length >> 8));
    header.push_back(static_cast<std::uint8_t>(length));
  }
  return header;
}

asio::awaitable<void> run_peer_stream(StreamStart start, mesh::BiStream halves) {
  // No record was stored because the connection was gone, so there is nothing to mark done; the
  // peer's halves are dropped.
  if (!start.registered) {
    Json event = stream_ended_event(start.stream, "conn_closed");
    co_await send_control(start.node->frames, std::move(event));
    co_return;
  }
  co_await run_open_stream(std::move(start), std::move(halves), "remote");
}

asio::awaitable<void> run_host_stream(StreamStart start, mesh::Connection connection) {
  if (!start.registered) {
    Json event = stream_ended_event(start.stream, "conn_closed");
    co_await send_control(start.node->frames, std::move(event));
    co_return;
  }
  std::optional<mesh::Result<mesh::BiStream>> opened =
      co_await within(connection.open_bi(), kStreamOpenTimeout);
  if (!opened || !*opened) {
    // No reader or writer will run, so both sides are marked here; that removes the record and
    // brings the connection's open_streams back down.
    mark_stream_side_done(*start.node, start.stream, true, true);
    Json event = stream_ended_event(start.stream, opened ? "conn_closed" : "over_budget");
    co_await send_control(start.node->frames, std::move(event));
    co_return;
  }
  co_await run_open_stream(std::move(start), std::move(**opened), "local");
}

asio::awaitable<void> pump_host_to_stream(std::shared_ptr<Node> node, std::uint32_t stream,
                                          StreamCommandReceiver commands,
                                          std::shared_ptr<std::atomic<std::uint64_t>> queued,
                                          mesh::SendStream send) {
  std::optional<std::error_code> failed;
  while (!failed) {
    std::optional<StreamCommand> command = co_await commands.receive();
    if (!command) break;
    if (auto* data = std::get_if<StreamCommand::Data>(&command->value)) {
      // queued counts bytes the host has sent but the writer has not yet taken. It drops before
      // the write, even though the write may still wait.
      queued->fetch_sub(data->bytes.size());
      failed = co_await write_all(send, std::move(data->bytes));
    } else if (auto* segments = std::get_if<StreamCommand::Segments>(&command->value)) {
      failed = co_await write_all(send, segmented_header(segments->lengths));
    } else if (std::holds_alternative<StreamCommand::Finish>(command->value)) {
      // Finish and Reset both end the loop, so nothing queued after them is written.
      send.finish();
      break;
    } else {
      send.reset(std::get<StreamCommand::Reset>(command->value).code);
      break;
    }
  }
  if (failed) {
    Json event = stream_ended_event(stream, "conn_closed");
    event["side"] = "send";
    // A stop from the peer is reported as "stopped" with its code, or 0 if none is known; every
    // other write failure is "conn_closed".
    if (*failed == mesh::Errc::kStreamStopped) {
      event["reason"] = "stopped";
      event["code"] = send.stop_code().value_or(0);
    }
    co_await send_control(node->frames, std::move(event));
  }
  // Reached on every exit (queue closed, finish, reset or failure), so the send side is always
  // marked done.
  mark_stream_side_done(*node, stream, true, false);
}

}  // namespace p2p
