// Starts the built lorquin-graph through testing/host with chosen descriptors 3 and 4, as the
// host does, for the end-to-end tests and the benchmark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace graph_test {

struct ChildSetup {
  std::vector<std::string> args = {};     // after the program name
  std::optional<int> fd3 = std::nullopt;  // passed as descriptor 3; closed in the child when empty
  std::optional<int> fd4 = std::nullopt;
  bool close_standard = false;  // start with descriptors 0, 1 and 2 closed
  std::optional<int> stdout_fd = std::nullopt;  // passed as descriptor 1 instead of a pipe
  std::optional<size_t> address_space_kib = std::nullopt;  // limit on the child's memory
};

// Throws std::system_error when the program cannot be started.
host::Process start_graph(const ChildSetup& setup);

}  // namespace graph_test
