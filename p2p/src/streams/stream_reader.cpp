// The stream reader.
#include "streams/stream_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "gate/trust_gate.h"
#include "ipc/frame_codec.h"
#include "node/node.h"
#include "sidecar_limits.h"
#include "streams/stream_gate.h"
#include "streams/stream_registry.h"

namespace p2p {
namespace {

// What the stop signal brought: a code, or its sender went away. Written by the stop watcher and
// read by the reader, both on the connection's executor (one strand), so no lock is needed.
// `cancel_read` is bound to the reader's coroutine: a read waiting for bytes ends on it.
struct StopWatch {
  std::optional<std::optional<std::uint32_t>> outcome;
  asio::cancellation_signal cancel_read;
};

// Waits for the stop signal, records its outcome and cancels the reader's pending read. A read
// cancelled while waiting takes no bytes, so no data is lost to the race.
asio::awaitable<void> watch_stop(StopSignalReceiver stop, std::shared_ptr<StopWatch> watch) {
  std::optional<std::uint32_t> code = co_await stop.wait();
  watch->outcome.emplace(code);
  watch->cancel_read.emit(asio::cancellation_type::terminal);
}

// The violation's steps under the tables lock: reset queued for the writer, a strike counted, the
// connection closed with "bad_frame" on its third strike.
void act_on_violation(Node& node, std::uint64_t conn, std::uint32_t stream, std::uint32_t code) {
  {
    auto tables = node.tables.lock();
    auto it = tables->streams.find(stream);
    if (it != tables->streams.end()) {
      it->second.commands.send(StreamCommand{StreamCommand::Reset{code}});
    }
  }
  auto tables = node.tables.lock();
  auto it = tables->conns.find(conn);
  if (it == tables->conns.end()) return;
  ConnRecord& record = it->second;
  ++record.strikes;
  if (record.strikes > kMaxStrikes && record.closing == 0) mark_closing(record, kCloseBadFrame);
}

asio::awaitable<void> read_to_host(std::shared_ptr<Node> node, std::uint64_t conn,
                                   std::uint32_t stream, std::shared_ptr<StopWatch> watch,
                                   StreamLimits limits, mesh::RecvStream recv) {
  // A stop that comes while the reader is not waiting for bytes is seen at the loop's top; it
  // must not make a later wait throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  StreamGate gate(limits.budget, limits.max_plain_frame);

  std::optional<Json> ended;
  for (;;) {
    if (watch->outcome) {
      if (const std::optional<std::uint32_t> code = *watch->outcome) {
        recv.stop(*code);  // the host asked for it: no event
      } else {
        ended = stream_ended_event(stream, "conn_closed");
      }
      break;
    }
    mesh::Result<std::vector<std::uint8_t>> chunk = co_await recv.read(kStreamReadBytes);
    if (!chunk) {
      if (chunk.error() == mesh::Errc::kCancelled) {  // the stop signal came
        co_await asio::this_coro::reset_cancellation_state();
        continue;
      }
      if (chunk.error() == mesh::Errc::kStreamReset) {
        ended = stream_ended_event(stream, "reset");
        (*ended)["code"] = recv.reset_code().value_or(0);
      } else {
        ended = stream_ended_event(stream, "conn_closed");
      }
      break;
    }
    if (chunk->empty()) {
      ended = stream_ended_event(stream, "finished");
      break;
    }
    auto owner = std::make_shared<const Bytes>(std::move(*chunk));
    GateResult result = gate.feed(*owner);
    for (GateOutput& output : result.outputs) {
      if (auto* forward = std::get_if<GateForward>(&output)) {
        std::vector<OutFrame> frames =
            lend_data_frames(stream, forward->carried(), owner, forward->bytes);
        for (OutFrame& frame : frames) co_await send_frame(node->frames, std::move(frame));
      } else {
        std::vector<std::uint32_t>& lengths = std::get<GateAnnounce>(output).lengths;
        Json event{{"type", "stream.segments"},
                   {"stream", static_cast<std::uint64_t>(stream)},
                   {"segments", std::move(lengths)}};
        co_await send_control(node->frames, std::move(event));
      }
    }
    if (result.verdict != GateVerdict::Ok) {
      const std::uint32_t code = violation_code(result.verdict);
      recv.stop(code);
      act_on_violation(*node, conn, stream, code);
      ended = stream_ended_event(stream, violation_reason(result.verdict));
      break;
    }
  }
  if (ended) co_await send_control(node->frames, std::move(*ended));
  mark_stream_side_done(*node, stream, false, true);
}

}  // namespace

void start_stream_reader(asio::any_io_executor executor, std::shared_ptr<Node> node,
                         std::uint64_t conn, std::uint32_t stream, StopSignalReceiver stop,
                         StreamLimits limits, mesh::RecvStream recv) {
  auto watch = std::make_shared<StopWatch>();
  asio::co_spawn(executor, watch_stop(std::move(stop), watch), asio::detached);
  // One coroutine for the stream's life, its reads cancelled through `watch` (it holds the
  // signal alive); losing it at the end is harmless.
  asio::co_spawn(executor, read_to_host(std::move(node), conn, stream, watch, limits,
                                        std::move(recv)),
                 asio::bind_cancellation_slot(watch->cancel_read.slot(), asio::detached));
}

}  // namespace p2p
