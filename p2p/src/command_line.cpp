// The command line of lorquin-p2p.
#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace p2p {
namespace {

// Writes all of `text` to `fd`; gives up quietly on a failure, as nobody could be told.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine out;
  const auto usage = [] {
    CommandLine u;
    u.action = CommandLine::Action::kUsage;
    return u;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_valid_utf8(arg)) return usage();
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
  write_all(STDERR_FILENO, kUsageText);
  std::_Exit(kExitUsage);
}

void print_version_line() { write_all(STDOUT_FILENO, kVersionLine); }

}  // namespace p2p
