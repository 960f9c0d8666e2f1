// The command line of lorquin-relay: argv into server settings, the usage text, the version line
// and the exit statuses. Runs on the main thread before anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay_server.h"

namespace relay_server {

inline constexpr std::string_view kVersionLine = "lorquin-relay 0.1.0 protocol 1\n";
inline constexpr std::string_view kUsageText =
    "usage: lorquin-relay --cert <file> --key <file> [--listen <address:port>] [--path <path>]\n"
    "                     [--max-clients <n>] [--queue-bytes <n>] [--rate-bytes <n>]\n"
    "                     [--burst-bytes <n>] [--auth-timeout-ms <n>] [--idle-timeout-ms <n>]\n"
    "                     [--threads <n>] [--stun-port <n>]\n"
    "       lorquin-relay --version | --help\n";

// Exit statuses of the process.
inline constexpr int kExitOk = 0;             // stopped by SIGINT or SIGTERM; --version; --help
inline constexpr int kExitUsage = 64;         // bad command line
inline constexpr int kExitNoCertificate = 66; // the certificate or key cannot be loaded
inline constexpr int kExitNoRuntime = 70;     // the run time failed
inline constexpr int kExitNoListen = 71;      // the listening socket cannot be made

struct CommandLine {
  enum class Action { kRun, kVersion, kHelp, kUsage };
  Action action = Action::kRun;
  std::string error;  // kUsage: what was wrong
  ServerSettings settings;
  // Threads running the server, each an event loop with the clients it was given (no hand-offs
  // between threads). One forwards with the least CPU per byte; more forward more at once.
  unsigned threads = 2;
  // The UDP port of the STUN binding responder, on the --listen address; none: no responder.
  // Endpoints send their requests to the relay URL's port, so it is that port in deployment.
  std::optional<std::uint16_t> stun_port;
};

// Parses the arguments after the program's own path. --version and --help win wherever they are.
[[nodiscard]] CommandLine parse_command_line(std::span<const char* const> args);

}  // namespace relay_server
