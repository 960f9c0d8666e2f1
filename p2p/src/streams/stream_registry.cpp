// The stream registry and the host stream commands.
#include "streams/stream_registry.h"

#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "node/node.h"
#include "sidecar_limits.h"
#include "streams/stream_tasks.h"

namespace p2p {
namespace {

// Reset code the writer sends when a "stream.segments" command is refused; the host is told
// "over_budget" with side "send".
constexpr std::uint32_t kResetOverBudget = 3;

// The channels of a new stream and, when the connection's record still exists, its record in the
// table (replacing a record of the same id). Takes the tables lock once.
StreamStart register_stream(const std::shared_ptr<Node>& node, const asio::any_io_executor& exec,
                            std::uint64_t conn, std::uint32_t id, const StreamLimits& limits,
                            bool counted) {
  // Both channels are made on the connection's executor, so the stream task that receives from
  // them and the senders kept in the record share that executor.
  auto [commands, command_receiver] = make_stream_command_queue(exec);
  auto [stop, stop_receiver] = make_stop_signal(exec);
  // Shared by the record and the task: the count of host data bytes queued but not yet taken by
  // the writer, which subtracts each Data size as it takes it.
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  StreamStart start{.node = node,
                    .conn = conn,
                    .stream = id,
                    .registered = false,
                    .limits = limits,
                    .stop = std::move(stop_receiver),
                    .commands = std::move(command_receiver),
                    .queued = queued};
  // Holds a displaced record so that it is destroyed after the lock is released.
  std::optional<StreamRecord> replaced;
  {
    auto tables = node->tables.lock();
    // Without the connection's record nothing is stored: registered stays false, the task reports
    // "conn_closed", and the unused senders are dropped at return.
    if (tables->conns.contains(conn)) {
      StreamRecord record;
      record.stop.emplace(std::move(stop));
      record.commands = std::move(commands);
      record.queued = std::move(queued);
      record.conn = conn;
      record.budget = limits.budget;
      record.counted = counted;
      auto [it, inserted] = tables->streams.try_emplace(id);
      // try_emplace followed by the assignment replaces an existing record of this id instead of
      // keeping it.
      if (!inserted) replaced.emplace(std::move(it->second));
      it->second = std::move(record);
      start.registered = true;
    }
  }
  // A replaced record, or the unused senders, go here, outside the lock.
  return start;
}

}  // namespace

Json stream_ended_event(std::uint32_t stream, const char* reason) {
  return Json{{"type", "stream.ended"},
              {"stream", static_cast<std::uint64_t>(stream)},
              {"reason", reason}};
}

std::uint32_t command_stream_id(const Json& frame) {
  return static_cast<std::uint32_t>(read_u64(frame, "stream").value_or(0));
}

std::optional<std::vector<std::uint32_t>> read_segment_lengths(const Json& frame) {
  const Json* list = find_field(frame, "segments");
  // More than kMaxAnnouncedSegments entries (255 in the tests) is refused here, which keeps the
  // count within the single count byte that segmented_header writes.
  if (list == nullptr || !list->is_array() || list->size() > kMaxAnnouncedSegments) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> lengths;
  lengths.reserve(list->size());
  for (const Json& entry : *list) {
    // Rejects negative, fractional and non-number entries. An empty array passes and yields an
    // empty list, which segments_fit_budget then refuses.
    if (!entry.is_number_unsigned()) return std::nullopt;
    const std::uint64_t value = entry.get<std::uint64_t>();
    if (value > 0xFFFFFFFFull) return std::nullopt;
    lengths.push_back(static_cast<std::uint32_t>(value));
  }
  return lengths;
}

bool segments_fit_budget(const SegmentBudget& budget, std::span<const std::uint32_t> lengths) {
  if (lengths.empty() || lengths.size() > budget.max_segments) return false;
  // Summed in 64 bits: overflow would take about 2^32 entries of 2^32-1 each.
  std::uint64_t total = 0;
  for (const std::uint32_t length : lengths) {
    if (length > budget.max_segment_len) return false;
    total += length;
  }
  return total <= budget.max_total;
}

std::uint32_t host_stream_limit(Purpose purpose) {
  return purpose == Purpose::own ? kOwnHostStreamsPerConn : kTeamHostStreamsPerConn;
}

void mark_stream_side_done(Node& node, std::uint32_t id, bool send_done, bool recv_done) {
  // The removed record is moved here so its channels and stop signal are destroyed after the lock
  // is released.
  std::optional<StreamRecord> removed;
  {
    auto tables = node.tables.lock();
    auto it = tables->streams.find(id);
    // An unknown id is a no-op, whether its record was already removed or never registered.
    if (it == tables->streams.end()) return;
    StreamRecord& record = it->second;
    record.send_done = record.send_done || send_done;
    record.recv_done = record.recv_done || recv_done;
    // The flags only accumulate. Marking the same side twice never removes the record; it goes
    // only once both are set.
    if (!record.send_done || !record.recv_done) return;
    // Only counted (host-opened) streams were added to open_streams by handle_stream_open, so only
    // they take one away. The guard keeps the count from wrapping below 0.
    if (record.counted) {
      auto conn = tables->conns.find(record.conn);
      if (conn != tables->conns.end() && conn->second.open_streams > 0) {
        --conn->second.open_streams;
      }
    }
    removed.emplace(std::move(record));
    tables->streams.erase(it);
  }
}

asio::awaitable<void> handle_stream_open(std::shared_ptr<Node> node, Json frame) {
  const std::uint64_t conn = read_u64(frame, "conn").value_or(0);
  const std::optional<std::uint64_t> requested = read_u64(frame, "stream");
  // Host-opened ids must be odd and fit in 32 bits: 0, 4 and 2^32+1 are all refused with
  // "bad_stream".
  if (!requested || *requested % 2 == 0 || *requested > 0xFFFFFFFFull) {
    Json extra{{"conn", conn}};
    co_await send_error(node, "stream.open", "bad_stream", std::move(extra));
    co_return;
  }
  const auto id = static_cast<std::uint32_t>(*requested);

  // Checked in order under one lock. An id already in use gives "stream_exists" even on a closed
  // connection. Next, a missing, closing or endpoint-less connection gives "conn_closed". Last, a
  // full connection gives "over_budget".
  const char* refusal = nullptr;
  std::optional<mesh::Connection> connection;
  StreamLimits limits;
  {
    auto tables = node->tables.lock();
    auto record = tables->conns.find(conn);
    std::shared_ptr<EndpointState> endpoint;
    if (record != tables->conns.end()) {
      auto found = tables->endpoints.find(record->second.endpoint);
      if (found != tables->endpoints.end()) endpoint = found->second;
    }
    if (tables->streams.contains(id)) {
      refusal = "stream_exists";
    } else if (record == tables->conns.end() || record->second.closing != 0 || !endpoint) {
      refusal = "conn_closed";
    } else if (record->second.open_streams >= host_stream_limit(endpoint->purpose)) {
      refusal = "over_budget";
    } else {
      // Counting here, under the same lock as the limit check, means two opens on one connection
      // cannot both take the last free slot; mark_stream_side_done undoes it.
      ++record->second.open_streams;
      limits = stream_limits(endpoint->purpose == Purpose::own);
      // The connection is copied out so it can be used after the lock is released.
      connection.emplace(record->second.connection);
    }
  }
  if (refusal != nullptr) {
    Json event = stream_ended_event(id, refusal);
    co_await send_control(node->frames, std::move(event));
    co_return;
  }

  // The stream's channels and task go on the connection's executor, so its reader and writer run
  // beside the library's stream work.
  const asio::any_io_executor exec = connection->executor();
  StreamStart start = register_stream(node, exec, conn, id, limits, true);
  asio::co_spawn(exec, run_host_stream(std::move(start), std::move(*connection)), asio::detached);
}

asio::awaitable<void> handle_stream_segments(std::shared_ptr<Node> node, Json frame) {
  const std::uint32_t id = command_stream_id(frame);
  const std::optional<std::vector<std::uint32_t>> lengths = read_segment_lengths(frame);
  // Only kUnknown and kOverBudget send anything to the host. A queued header and a command on a
  // finished send direction are both silent.
  enum class Outcome { kUnknown, kIgnored, kQueued, kOverBudget };
  Outcome outcome = Outcome::kIgnored;
  {
    auto tables = node->tables.lock();
    auto it = tables->streams.find(id);
    if (it == tables->streams.end()) {
      outcome = Outcome::kUnknown;
    } else if (StreamRecord& record = it->second; record.send_done) {
      outcome = Outcome::kIgnored;
    } else if (lengths && record.segmented_used < record.budget.max_segmented_frames &&
               segments_fit_budget(record.budget, *lengths)) {
      // Each accepted command uses up one of max_segmented_frames. With a limit of 1, for example,
      // the second command falls through to the reset below even if it fits.
      ++record.segmented_used;
      record.commands.send(StreamCommand{StreamCommand::Segments{*lengths}});
      outcome = Outcome::kQueued;
    } else {
      // A malformed list, a list over the budget and one frame too many all end the send
      // direction. send_done blocks later commands and the queued Reset ends the writer, while the
      // reader keeps running.
      record.send_done = true;
      record.commands.send(StreamCommand{StreamCommand::Reset{kResetOverBudget}});
      outcome = Outcome::kOverBudget;
    }
  }
  if (outcome == Outcome::kUnknown) {
    Json extra{{"stream", static_cast<std::uint64_t>(id)}};
    co_await send_error(node, "stream.segments", "unknown_stream", std::move(extra));
  } else if (outcome == Outcome::kOverBudget) {
    Json event = stream_ended_event(id, "over_budget");
    event["side"] = "send";
    co_await send_control(node->frames, std::move(event));
  }
}

asio::awaitable<void> handle_stream_reset(std::shared_ptr<Node> node, Json frame) {
  const std::uint32_t id = command_stream_id(frame);
  const std::uint64_t given = read_u64(frame, "code").value_or(0);
  // Codes of 2^30 or more become 0: 1073741824 resets with code 0, while 5 stays 5.
  const auto code = static_cast<std::uint32_t>(given < (1ull << 30) ? given : 0);
  auto tables = node->tables.lock();
  auto it = tables->streams.find(id);
  if (it == tables->streams.end()) co_return;
  StreamRecord& record = it->second;
  // Only a reset on a live send direction queues a Reset. After a finish, an earlier reset or an
  // over-budget end, the writer's queue gets nothing more.
  if (!record.send_done) {
    record.send_done = true;
    record.commands.send(StreamCommand{StreamCommand::Reset{code}});
  }
  // The stop signal is moved out and cleared, so it fires at most once even if the host resets
  // again.
  if (record.stop) {
    std::optional<StopSignal> stop = std::move(record.stop);
    record.stop.reset();
    stop->fire(code);
  }
}

asio::awaitable<void> handle_stream_finish(std::shared_ptr<Node> node, Json frame) {
  const std::uint32_t id = command_stream_id(frame);
  auto tables = node->tables.lock();
  auto it = tables->streams.find(id);
  // A finish for an unknown id, or after the send direction ended, is dropped silently.
  if (it == tables->streams.end() || it->second.send_done) co_return;
  it->second.send_done = true;
  it->second.commands.send(StreamCommand{StreamCommand::Finish{}});
}

asio::awaitable<void> accept_peer_streams(mesh::Connection connection, std::shared_ptr<Node> node,
                                          std::uint64_t conn, StreamLimits limits) {
  const asio::any_io_executor exec = connection.executor();
  for (;;) {
    mesh::Result<mesh::BiStream> accepted = co_await connection.accept_bi();
    // A failed accept, such as on the connection closing, ends the loop.
    if (!accepted) co_return;
    // The counter advances by 2 per accepted stream and is shared by every connection of the node.
    const std::uint32_t id = node->next_peer_stream_id.fetch_add(2);
    // Peer streams are registered uncounted, so they neither use host_stream_limit nor lower
    // open_streams when they end.
    StreamStart start = register_stream(node, exec, conn, id, limits, false);
    asio::co_spawn(exec, run_peer_stream(std::move(start), std::move(*accepted)), asio::detached);
  }
}

}  // namespace p2p
