// The command line of lorquin-p2p: parsing argv into settings, the usage text and the version
// line. Runs on the main thread before the run time exists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace p2p {

inline constexpr std::string_view kProgramName = "lorquin-p2p";
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kMeshkitVersion = "1.4.0";
// The host-link protocol version the sidecar speaks (and the lowest a reader of its output must).
inline constexpr unsigned kHostProtocol = 2;
inline constexpr unsigned kMinReaderVersion = 2;

inline constexpr std::string_view kUsageText =
    "usage: lorquin-p2p [--loopback-only] [--log <file>] | --version\n";
inline constexpr std::string_view kVersionLine = "lorquin-p2p 0.1.0 protocol 2 meshkit 1.4.0\n";

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoHello = 2;  // also: the frame reader failed after the hello
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitIncompatible = 3;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoRuntime = 70;

// Settings handed to run_sidecar.
struct SidecarSettings {
  std::optional<std::string> log_path;  // bytes of a path; need not be UTF-8
  bool loopback_only = false;
};

// What the command line asks for.
struct CommandLine {
  enum class Action { kRun, kVersion, kUsage };
  Action action = Action::kRun;
  SidecarSettings settings;  // meaningful for kRun
};

// Parses the arguments after the program's own path, left to right; stops at `--version`.
[[nodiscard]] CommandLine parse_command_line(std::span<const char* const> args);

// Writes the usage text to standard error and ends the process with status 64.
[[noreturn]] void usage_exit();

// Writes the version line to standard output.
void print_version_line();

}  // namespace p2p
