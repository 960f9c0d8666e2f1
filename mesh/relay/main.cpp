// Entry point of lorquin-relay: argv into settings, then the server until a stop signal.
#include <cstdio>
#include <span>

#include "command_line.h"
#include "program.h"

int main(int argc, char** argv) {
  // argv[0] is dropped when present; with argc 0 the span is empty, which parses as kUsage because
  // --cert and --key are missing.
  const auto args =
      std::span<const char* const>(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
  const relay_server::CommandLine c = relay_server::parse_command_line(args);
  switch (c.action) {
    case relay_server::CommandLine::Action::kVersion:
      std::fwrite(relay_server::kVersionLine.data(), 1, relay_server::kVersionLine.size(), stdout);
      return relay_server::kExitOk;
    case relay_server::CommandLine::Action::kHelp:
      std::fwrite(relay_server::kUsageText.data(), 1, relay_server::kUsageText.size(), stdout);
      return relay_server::kExitOk;
    case relay_server::CommandLine::Action::kUsage:
      // A bad command line writes the reason and then the usage text to standard error, never to
      // standard output.
      std::fprintf(stderr, "lorquin-relay: %s\n", c.error.c_str());
      std::fwrite(relay_server::kUsageText.data(), 1, relay_server::kUsageText.size(), stderr);
      return relay_server::kExitUsage;
    case relay_server::CommandLine::Action::kRun:
      break;
  }
  // For kRun the exit status is whatever run_relay returns.
  return relay_server::run_relay(c);
}
