// Connection watchers and "conn.close".
#include "conn/watchers.h"

#include <utility>
#include <vector>

#include "conn/path_kind.h"
#include "gate/trust_gate.h"
#include "ipc/frame_queue.h"
#include "ipc/logger.h"
#include "node/endpoint.h"
#include "node/node.h"

namespace p2p {

// Only a peer's application close carries the wire code through. An idle timeout and any other
// cause report 0 whatever code the library saw, so the idle-timeout case with wire code 9 comes
// out as 0, "normal".
ClosedReport closed_report(const mesh::CloseCause& cause,
                           std::optional<std::uint32_t> local_code) {
  switch (cause.kind) {
    case mesh::CloseCause::Kind::kPeerApplicationClose:
      return {"remote", cause.code};
    case mesh::CloseCause::Kind::kIdleTimeout:
      return {"timeout", 0};
    case mesh::CloseCause::Kind::kLocalClose:
      // A local close reports the code stored when the record was marked closing. When forget_conn
      // found no closing record, or no record at all, it reports 0 even if the library saw a code.
      return {"local", local_code.value_or(0)};
    case mesh::CloseCause::Kind::kOther:
      // kOther falls through to the "transport" return below the switch, which also catches any
      // kind value outside the listed ones.
      break;
  }
  return {"transport", 0};
}

Json conn_closed_event(std::uint64_t id, const ClosedReport& report) {
  Json event = Json::object();
  event["type"] = "conn.closed";
  event["conn"] = id;
  // "code" keeps the full 64-bit value even when the name falls back: a peer code of 42 is sent as
  // 42 with reason "unknown".
  event["code"] = report.code;
  // A code beyond 32 bits is "unknown" like every code above 8.
  event["reason"] = close_code_name(report.code < kCloseCodeCount
                                        ? static_cast<std::uint32_t>(report.code)
                                        : kCloseCodeCount);
  event["by"] = report.by;
  return event;
}

std::optional<std::string> path_change(std::string& last, const mesh::PathEvent& event) {
  // Missed-events notices leave `last` untouched, so the next selection is still compared with the
  // last reported kind.
  if (event.kind != mesh::PathEvent::Kind::kSelected) return std::nullopt;
  std::string name(path_kind_name(event.path.remote));
  // Only the kind is compared: moving from one direct address to another gives the same name and
  // nothing is reported.
  if (name == last) return std::nullopt;
  last = name;
  return name;
}

namespace {

// Removes the record of connection `id` and its streams; the record's close code when it was
// found closing. The stream records are dropped after the lock is released.
std::optional<std::uint32_t> forget_conn(Node& node, std::uint64_t id, bool* found) {
  // Declaring this before the lock guard makes it destroyed after the guard, which is what moves
  // the stream records' destruction outside the tables lock.
  std::vector<StreamRecord> dropped;
  std::optional<std::uint32_t> local_code;
  auto tables = node.tables.lock();
  auto it = tables->conns.find(id);
  *found = it != tables->conns.end();
  if (!*found) return std::nullopt;
  // A nonzero `closing` means "conn.close" or "allow.set" already marked the record, and only then
  // is close_code reported.
  if (it->second.closing != 0) local_code = it->second.close_code;
  tables->conns.erase(it);
  // Takes every stream record whose conn is `id`; streams of other connections stay, as the
  // watcher test shows with stream 3.
  dropped = take_conn_streams(tables->streams, id);
  return local_code;
}

Json closed_log_fields(const std::string& endpoint, std::uint64_t id, const ClosedReport& report) {
  Json fields = endpoint_fields(endpoint);
  fields["conn"] = id;
  fields["code"] = report.code;
  fields["by"] = report.by;
  return fields;
}

Json path_event(std::uint64_t id, std::string path) {
  Json event = Json::object();
  event["type"] = "conn.path";
  event["conn"] = id;
  event["path"] = std::move(path);
  return event;
}

}  // namespace

asio::awaitable<void> watch_conn_closed(std::shared_ptr<Node> node,
                                        std::shared_ptr<EndpointState> endpoint, std::uint64_t id,
                                        mesh::Connection connection) {
  // The record stays in the table while the connection is open, so "conn.close" can still find and
  // mark it.
  const mesh::CloseCause cause = co_await connection.closed();
  bool found = false;
  // The record and its streams are gone before the event is logged and sent, so a client reacting
  // to "conn.closed" can no longer address this id.
  const std::optional<std::uint32_t> local_code = forget_conn(*node, id, &found);
  const ClosedReport report = closed_report(cause, local_code);
  log_event(*node->logger, "conn.closed", closed_log_fields(endpoint->name, id, report));
  co_await send_control(node->frames, conn_closed_event(id, report));
}

PathFollow follow_conn_path(const mesh::Connection& connection) {
  mesh::PathWatch watch = connection.watch_paths();
  // Reading the path before subscribing would leave a gap in which a change is neither in `path`
  // nor delivered to the watch.
  std::string path = current_path_name(connection);
  return {std::move(watch), std::move(path)};
}

asio::awaitable<void> watch_conn_path(std::shared_ptr<Node> node, std::uint64_t id,
                                      PathFollow follow) {
  for (;;) {
    // An empty result ends the watcher. The test shows this once the connection has closed and its
    // last handle is released.
    std::optional<mesh::PathEvent> event = co_await follow.watch.next();
    if (!event) co_return;
    std::optional<std::string> changed = path_change(follow.path, *event);
    if (changed) co_await send_control(node->frames, path_event(id, std::move(*changed)));
  }
}

// A missing, string, negative or fractional id reads as 0. That id then fails the lookup and is
// answered "unknown_conn" with "conn":0.
std::uint64_t conn_close_target(const Json& frame) { return read_u64(frame, "conn").value_or(0); }

std::uint32_t conn_close_code(const Json& frame) {
  const std::optional<std::uint64_t> code = read_u64(frame, "code");
  // An unusable code does not fail the command; it falls back to kCloseNormal. The tests show 9,
  // -1 and 2.5 all giving 0.
  if (!code || *code >= kCloseCodeCount) return kCloseNormal;
  return static_cast<std::uint32_t>(*code);
}

namespace {

Json unknown_conn_extra(std::uint64_t id) {
  Json extra = Json::object();
  extra["conn"] = id;
  return extra;
}

}  // namespace

asio::awaitable<void> handle_conn_close(std::shared_ptr<Node> node, Json frame) {
  const std::uint64_t id = conn_close_target(frame);
  const std::uint32_t code = conn_close_code(frame);
  bool found = false;
  {
    auto tables = node->tables.lock();
    auto it = tables->conns.find(id);
    found = it != tables->conns.end();
    // A second "conn.close" finds `closing` set and changes nothing, so the first code wins. A
    // found connection gets no reply frame.
    if (found && it->second.closing == 0) mark_closing(it->second, code);
  }
  // The error is sent after the lock scope ends, so the tables lock is not held across the
  // suspension.
  if (!found) co_await send_error(node, "conn.close", "unknown_conn", unknown_conn_extra(id));
}

}  // namespace p2p
