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

}  // namespace

asio::awaitable<void> pump_stream_to_host(std::shared_ptr<Node> node, std::uint64_t conn,
                                          std::uint32_t stream, StopSignalReceiver stop,
                                          StreamLimits limits, mesh::RecvStream recv) {
  const asio::any_io_executor exec = co_await asio::this_coro::executor;
  auto watch = std::make_shared<StopWatch>();
  asio::co_spawn(exec, watch_stop(std::move(stop), watch), asio::detached);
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
    mesh::Result<std::vector<std::uint8_t>> chunk = co_await asio::co_spawn(
        exec, recv.read(kStreamReadBytes),
        asio::bind_cancellation_slot(watch->cancel_read.slot(), asio::use_awaitable));
    watch->cancel_read.slot().clear();  // a later stop finds no finished read to cancel
    if (!chunk) {
      if (chunk.error() == mesh::Errc::kCancelled) continue;  // the stop signal came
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
    GateResult result = gate.feed(*chunk);
    for (GateOutput& output : result.outputs) {
      if (auto* forward = std::get_if<GateForward>(&output)) {
        std::span<const std::uint8_t> bytes = forward->bytes;
        while (!bytes.empty()) {
          const std::size_t n = std::min(bytes.size(), kMaxDataPayload);
          co_await send_frame(node->frames, encode_data_frame(stream, bytes.first(n)));
          bytes = bytes.subspan(n);
        }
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

}  // namespace p2p
