// Entry point of lorquin-relay: argv into settings, then the server until a stop signal.
#include <cstdio>
#include <span>

#include "command_line.h"
#include "program.h"

int main(int argc, char** argv) {
  const auto args =
      std::span<const char* const>(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
  const relay::CommandLine c = relay::parse_command_line(args);
  switch (c.action) {
    case relay::CommandLine::Action::kVersion:
      std::fwrite(relay::kVersionLine.data(), 1, relay::kVersionLine.size(), stdout);
      return relay::kExitOk;
    case relay::CommandLine::Action::kHelp:
      std::fwrite(relay::kUsageText.data(), 1, relay::kUsageText.size(), stdout);
      return relay::kExitOk;
    case relay::CommandLine::Action::kUsage:
      std::fprintf(stderr, "lorquin-relay: %s\n", c.error.c_str());
      std::fwrite(relay::kUsageText.data(), 1, relay::kUsageText.size(), stderr);
      return relay::kExitUsage;
    case relay::CommandLine::Action::kRun:
      break;
  }
  return relay::run_relay(c);
}
