// lorquin-graph as a child process of the tests and the benchmark.
#include "graph_child.h"

namespace graph_test {

host::Process start_graph(const ChildSetup& setup) {
  host::SpawnOptions options{.program = host::built_program("lorquin-graph"), .args = setup.args};
  if (setup.address_space_kib) {
    // The shell sets the limit and replaces itself with the program, descriptors and all.
    options.args = {
        "-c", "ulimit -v " + std::to_string(*setup.address_space_kib) + " && exec \"$0\" \"$@\"",
        options.program};
    options.args.insert(options.args.end(), setup.args.begin(), setup.args.end());
    options.program = "/bin/sh";
  }
  if (setup.fd3) options.fds.emplace_back(3, *setup.fd3);
  if (setup.fd4) options.fds.emplace_back(4, *setup.fd4);
  if (setup.close_standard) options.in = options.out = options.err = host::Stdio::kClosed;
  if (setup.stdout_fd) {
    options.out = host::Stdio::kClosed;
    options.fds.emplace_back(1, *setup.stdout_fd);
  }
  return host::Process(std::move(options));
}

}  // namespace graph_test
