// The two watchers of an admitted connection (its end, reported as "conn.closed" after its
// records are gone; changes of its path kind, reported as "conn.path") and the "conn.close"
// command. The watchers run on the worker threads; the command on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <mesh/connection.h>
#include <mesh/path.h>

#include "ipc/json.h"

namespace p2p {

struct Node;
struct EndpointState;

// How a connection ended, as "conn.closed" reports it.
struct ClosedReport {
  std::string_view by;  // "remote", "timeout", "local" or "transport"
  std::uint64_t code = 0;
  friend bool operator==(const ClosedReport&, const ClosedReport&) = default;
};

// The report of `cause`. `local_code` is the record's close_code when the record was found with
// `closing` set; a local close reports it, or 0 without one.
[[nodiscard]] ClosedReport closed_report(const mesh::CloseCause& cause,
                                         std::optional<std::uint32_t> local_code);

// {"type":"conn.closed","conn","code","reason","by"}.
[[nodiscard]] Json conn_closed_event(std::uint64_t id, const ClosedReport& report);

// The path text to report for `event` when it changes the kind from `last` (which it updates);
// none for a missed-events notice and for a selection of the same kind.
[[nodiscard]] std::optional<std::string> path_change(std::string& last,
                                                     const mesh::PathEvent& event);

// Waits until the connection ends, removes its record and its streams, then logs and sends
// "conn.closed".
asio::awaitable<void> watch_conn_closed(std::shared_ptr<Node> node,
                                        std::shared_ptr<EndpointState> endpoint, std::uint64_t id,
                                        mesh::Connection connection);

// A subscription to a connection's path events and the kind of its selected path taken right
// after subscribing ("unknown" when none is selected): every later change reaches the watch.
// Holds no handle of the connection.
struct PathFollow {
  mesh::PathWatch watch;
  std::string path;
};
[[nodiscard]] PathFollow follow_conn_path(const mesh::Connection& connection);

// Sends "conn.path" at every change of kind from `follow.path` until the connection's state is
// gone. Admission subscribes before it reads the path that "conn.opened" reports and hands that
// subscription here, so a change in between is reported too.
asio::awaitable<void> watch_conn_path(std::shared_ptr<Node> node, std::uint64_t id,
                                      PathFollow follow);

// The "conn" of a "conn.close" (0 when absent or not an unsigned integer).
[[nodiscard]] std::uint64_t conn_close_target(const Json& frame);
// The "code" of a "conn.close": an unsigned integer up to 8, else 0.
[[nodiscard]] std::uint32_t conn_close_code(const Json& frame);

// "conn.close": closes one registered connection with the code; error "unknown_conn" when the id
// is not registered; nothing for a connection already closing.
asio::awaitable<void> handle_conn_close(std::shared_ptr<Node> node, Json frame);

}  // namespace p2p
