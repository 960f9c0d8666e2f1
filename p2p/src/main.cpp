// Entry point of lorquin-p2p: settles the standard descriptors and signals, turns argv into
// settings and runs the sidecar; every path ends the process with its status.
#include <cstdlib>
#include <span>

#include "command_line.h"
#include "program.h"

int main(int argc, char** argv) {
  p2p::prepare_process();
  const auto args =
      std::span<const char* const>(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
  const p2p::CommandLine command_line = p2p::parse_command_line(args);
  switch (command_line.action) {
    case p2p::CommandLine::Action::kUsage:
      p2p::usage_exit();
    case p2p::CommandLine::Action::kVersion:
      p2p::print_version_line();
      std::_Exit(p2p::kExitOk);
    case p2p::CommandLine::Action::kRun:
      break;
  }
  p2p::run_process(command_line.settings);
}
