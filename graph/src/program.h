// The process shell of lorquin-graph: start-up, the command line, the two phases and the one
// place that turns an outcome into an exit status and the "Error: " line. Main thread.
#pragma once

#include <string_view>
#include <system_error>

namespace graph {

inline constexpr std::string_view kVersionLine = "lorquin-graph 0.1.0 protocol 1\n";

// Exit statuses.
inline constexpr int kExitOk = 0;       // --version answered, or the host closed its requests
inline constexpr int kExitFailure = 1;  // anything else, with its "Error: " line

// Ignores SIGPIPE and opens each of descriptors 0, 1 and 2 that is not open on /dev/null.
void prepare_process();

// Runs the program for its command line (argv[1] alone counts); returns the exit status.
int run(int argc, char** argv);

// Writes "Error: <description>" and a newline to standard error; returns kExitFailure.
int report_failure(const std::error_code& ec);

}  // namespace graph
