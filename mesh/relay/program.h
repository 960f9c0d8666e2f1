// lorquin-relay as a process: the JSON-lines log on standard error and the run of the server
// until SIGINT or SIGTERM. Main thread; the server runs on its own threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_line.h"

namespace relay_server {

// One log line: {"t": milliseconds since the epoch, "event": event, ...fields}, compact, keys
// in byte order, with a line feed.
[[nodiscard]] std::string format_log_line(std::uint64_t epoch_ms, std::string_view event,
                                          nlohmann::json fields);

// A sink writing each line to standard error at once; failures are silent.
LogSink stderr_log();

// Runs the server of `command_line` (action kRun) and returns the exit status.
[[nodiscard]] int run_relay(const CommandLine& command_line);

}  // namespace relay_server
