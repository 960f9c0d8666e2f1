// The command line of lorquin-p2p.
#include "command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include <lorquin/utf8.h>
#include <lorquin/write_all.h>

namespace p2p {
namespace {

// Writes all of `text` to `fd`; gives up quietly on a failure, as nobody could be told.
void write_text(int fd, std::string_view text) {
  (void)lorquin::write_all(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine out;
  const auto usage = [] {
    CommandLine u;
    u.action = CommandLine::Action::kUsage;
    return u;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!lorquin::is_valid_utf8(arg)) return usage();
    if (arg == "--log") {
      if (i + 1 == args.size()) return usage();
      // The value is a path: any bytes, but absolute.
      const std::string_view value = args[++i];
      if (value.empty() || value.front() != '/') return usage();
      out.settings.log_path = std::string(value);
    } else if (arg == "--loopback-only") {
      out.settings.loopback_only = true;
    } else if (arg == "--version") {
      out.action = CommandLine::Action::kVersion;
      return out;
    } else {
      return usage();
    }
  }
  return out;
}

void usage_exit() {
  write_text(STDERR_FILENO, kUsageText);
  std::_Exit(kExitUsage);
}

void print_version_line() { write_text(STDOUT_FILENO, kVersionLine); }

}  // namespace p2p
