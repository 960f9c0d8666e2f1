// Parsing lorquin-relay's command line.
#include "command_line.h"

#include <charconv>
#include <limits>

namespace relay_server {
namespace {

// A decimal number in [min, max], or none.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t v = 0;
  // std::from_chars on an unsigned type rejects a sign, leading spaces and empty text, and reports
  // overflow beyond 2^64-1 as an error; the `end` check rejects trailing characters, so "2x"
  // fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

// "1.2.3.4:443" or "[::1]:443".
std::optional<asio::ip::tcp::endpoint> listen_addr(std::string_view text) {
  // The last colon separates the port, so the colons inside an IPv6 host stay in `host`:
  // "[::1]:443" splits into "[::1]" and "443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  // Brackets are stripped only as a pair; make_address takes numeric addresses only, so a name
  // such as "localhost" fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = number(text.substr(colon + 1), 0, 65535);
  std::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(*port));
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine c;
  c.settings.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 443);
  // A first pass lets --version or --help win from any position, even where a value would be
  // expected, so {"--cert", "--help"} shows help.
  for (const char* a : args) {
    const std::string_view arg(a);
    if (arg == "--version") return CommandLine{CommandLine::Action::kVersion, {}, {}, 0, {}};
    if (arg == "--help") return CommandLine{CommandLine::Action::kHelp, {}, {}, 0, {}};
  }
  // Returns a copy of `c` with the settings parsed so far, marked kUsage with the reason.
  auto fail = [&c](std::string why) {
    c.action = CommandLine::Action::kUsage;
    c.error = std::move(why);
    return c;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Every option takes exactly one value, so the arguments are read in pairs.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view opt(args[i]);
    // A trailing argument with no value fails here, before it is checked against the known
    // options.
    if (i + 1 >= args.size()) return fail("missing value for " + std::string(opt));
    // The value is taken as given, even when it starts with "--": {"--cert", "--key"} sets
    // cert_file to "--key".
    const std::string_view val(args[++i]);
    auto& s = c.settings;
    std::optional<std::uint64_t> n;
    if (opt == "--cert") {
      s.cert_file = val;
    } else if (opt == "--key") {
      s.key_file = val;
    } else if (opt == "--path") {
      // The path must start with '/' and hold no space, tab, CR or LF.
      if (val.empty() || val.front() != '/' || val.find_first_of(" \t\r\n") != val.npos) {
        return fail("bad --path");
      }
      s.path = val;
    } else if (opt == "--listen") {
      const auto l = listen_addr(val);
      if (!l) return fail("bad --listen");
      s.listen = *l;
    } else if (opt == "--max-clients") {
      if (!(n = number(val, 1, 1000000))) return fail("bad --max-clients");
      s.max_clients = *n;
    } else if (opt == "--queue-bytes") {
      // The lower bound is mesh::relay::kMaxFrame; the test's 100 lies below it.
      if (!(n = number(val, mesh::relay::kMaxFrame, kMax))) return fail("bad --queue-bytes");
      s.queue_bytes = *n;
    } else if (opt == "--rate-bytes") {
      if (!(n = number(val, 0, kMax))) return fail("bad --rate-bytes");
      s.rate_bytes_per_second = *n;
    } else if (opt == "--burst-bytes") {
      // The burst may not be smaller than mesh::relay::kMaxPayload.
      if (!(n = number(val, mesh::relay::kMaxPayload, kMax))) return fail("bad --burst-bytes");
      s.rate_burst_bytes = *n;
    } else if (opt == "--auth-timeout-ms") {
      if (!(n = number(val, 1, 600000))) return fail("bad --auth-timeout-ms");
      s.auth_timeout = std::chrono::milliseconds(*n);
    } else if (opt == "--idle-timeout-ms") {
      if (!(n = number(val, 1, 86400000))) return fail("bad --idle-timeout-ms");
      s.idle_timeout = std::chrono::milliseconds(*n);
    } else if (opt == "--threads") {
      if (!(n = number(val, 1, 64))) return fail("bad --threads");
      c.threads = static_cast<unsigned>(*n);
    } else if (opt == "--stun-port") {
      if (!(n = number(val, 0, 65535))) return fail("bad --stun-port");
      c.stun_port = static_cast<std::uint16_t>(*n);
    } else {
      return fail("unknown option " + std::string(opt));
    }
  }
  // This is checked after the loop, so --cert and --key may come in any order; an empty value
  // fails here too.
  if (c.settings.cert_file.empty() || c.settings.key_file.empty()) {
    return fail("--cert and --key are required");
  }
  return c;
}

}  // namespace relay_server
