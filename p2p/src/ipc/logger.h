// The sidecar's log file of JSON lines: the shared Logger, opening the file, and log_event.
// log_event may be called from any thread; the Logger's lock is a leaf lock.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guarded.h"
#include "ipc/json.h"
#include "sidecar_limits.h"

namespace p2p {

// Shared by run_sidecar and the Node. Without a log path it never writes.
struct Logger {
  explicit Logger(std::optional<std::string> path) : log_path(std::move(path)) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::optional<std::string> log_path;  // bytes of the path; need not be UTF-8
  Guarded<int> fd{-1};                         // the open log file; -1 while none is open
};

// Creates the Logger and, when a path is given, opens the file once (a failure leaves fd at -1
// and is retried by each log_event).
[[nodiscard]] std::shared_ptr<Logger> make_logger(std::optional<std::string> log_path);

// Opens `path` for appending, creating it with permissions 0600 (an existing file keeps its
// own), close-on-exec. Never blocks: the open is non-blocking, and a path that is not a regular
// file (a FIFO, a device, a directory) is refused. Returns the descriptor or -1 on any failure.
[[nodiscard]] int open_log_file(const std::string& path);

// Appends one line {"t":..., "event":..., fields...} to the log, rotating the file to
// path + ".1" first when the line would take it beyond kLogRotateBytes. Fields that are not an
// object are ignored; a field named "t" or "event" replaces the computed one. Every failure is
// silent. Takes only the Logger's lock.
void log_event(Logger& logger, std::string_view event, Json fields);

// Milliseconds since the epoch for a real-time clock reading; 0 before the epoch.
[[nodiscard]] std::uint64_t epoch_millis(const timespec& now);

// The text of one log line for a clock reading, line feed included.
[[nodiscard]] std::string format_log_line(const timespec& now, std::string_view event,
                                          Json fields);

}  // namespace p2p
