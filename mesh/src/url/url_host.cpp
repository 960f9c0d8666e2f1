// Host parsing of the URL standard: IPv4 in all its number forms, IPv6 with compression and an
// embedded IPv4 tail, opaque hosts, and domains (through domain_to_ascii).
#include "url/url_host.h"

#include <array>
#include <cstdint>

namespace mesh {
namespace {

// Upper-case digits for percent-encoding; serialise_ipv6 uses its own lower-case table because the
// two outputs differ in case.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers pass only hex digits; any other byte would fall to the last line and give a value
// outside 0 to 15.
int hex_digit_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values too large for an
// address are clamped above 2^32 so they still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) noexcept {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" stays decimal because both prefixes need two characters; "0x" with no digits after
  // it leaves nothing to loop over and yields 0, so "foo.0x" ends in a number.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (c >= '0' && c < static_cast<char>('0' + std::min(radix, 10u))) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Clamping at 2^40 keeps value * 16 + 15 well inside 64 bits, and every clamped value is still
    // above any limit parse_ipv4 allows, so "999999999999999999999" fails instead of wrapping.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Splits on '.' into at most `max` parts; returns the number of parts, or max + 1 when there
// are more.
std::size_t split_dots(std::string_view input, std::string_view* parts, std::size_t max) noexcept {
  std::size_t n = 0;
  while (true) {
    const std::size_t dot = input.find('.');
    // Checked before storing, so a fifth part is never written into a four-slot array; "1.2.3.4.5"
    // returns 5.
    if (n == max) return max + 1;
    // With no dot left, substr takes the rest, so an empty input yields one empty part.
    parts[n++] = input.substr(0, dot);
    if (dot == std::string_view::npos) return n;
    input.remove_prefix(dot + 1);
  }
}

// The ends-in-a-number checker: the last label (ignoring one trailing empty label) is all
// digits or parses as an IPv4 number.
bool ends_in_a_number(std::string_view input) noexcept {
  // "1.2.3.4." is judged by its "4"; a lone "." becomes empty and is not a number.
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // All digits counts even when the label fails as a number, as "09" does; the host is then
  // committed to IPv4 and fails, which is why "foo.09" fails rather than becoming a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) noexcept {
  // Drops one trailing dot to match ends_in_a_number; a bare "." is kept and then fails as empty
  // numbers.
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::string_view, 4> parts;
  const std::size_t n = split_dots(input, parts.data(), parts.size());
  if (n > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < n; ++i) {
    const auto number = parse_ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // split_dots returns at least one part, so n is 1 to 4. The last part fills the bytes the others
  // left: below 2^32 for one part, 2^24 for two, 2^16 for three, 256 for four. "1.65536" gives
  // 2^24 + 65536, that is 1.1.0.0.
  if (numbers[n - 1] >= std::uint64_t{1} << (8 * (5 - n))) return std::nullopt;
  std::uint64_t ipv4 = numbers[n - 1];
  // Leading parts take the top bytes in order, shifted by 24, 16 and 8 bits.
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string(address >> (8 * i) & 0xff);
    if (i != 0) out += '.';
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) noexcept {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns -1 past the end so each look-ahead is bounds-checked and the end is never mistaken for
  // a byte.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  // A leading colon must be "::"; piece becomes 1 and compress marks where the zero run goes,
  // leaving piece 0 zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The previous piece already consumed its colon, so another colon here is the second of "::".
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means the digits just read start an embedded IPv4 tail, so they are rewound and read
    // again as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail fills two pieces, so it must start at piece 6 or earlier.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Each number shifts into the current piece; the second and fourth complete a piece, so
        // 192.168 gives 0xc0a8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A colon must be followed by more input, so a single trailing colon fails while "1:0::" is
    // accepted.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Pieces read after the "::" are moved to the end and zeros take their place: "::1" stores 1 in
  // piece 1, then swaps it into piece 7.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison, only runs of two or more count and the first of equal
  // runs wins: [1:0:0:2:0:0:3:4] compresses the run at piece 1.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // The chosen run is maximal, so the zeros skipped here are exactly its pieces.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Elsewhere the previous piece already wrote its colon, so one more makes "::"; a run
      // reaching the end leaves "1::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    constexpr char kLowerHex[] = "0123456789abcdef";
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = address[i] >> shift & 0xf;
      // Leading zero digits are skipped, but the last digit always prints, so a zero piece is
      // written "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kLowerHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  // Adds every C0 control, '%' and DEL to the host set.
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

bool in_encode_set(unsigned char c, EncodeSet set) noexcept {
  // Bytes outside printable ASCII, non-ASCII UTF-8 bytes included, are encoded under every set.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enumerators, which is then encoded.
  return true;
}

void append_percent_encoded(unsigned char c, EncodeSet set, std::string& out) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  // Space under kFragment becomes "%20".
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xf];
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must exist and be hex; "ex%ample" keeps its '%' as a literal byte, while
    // "ex%41mple" becomes "example".
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_digit_value(input[i + 1]) << 4 | hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host is parsed as IPv6 for special and non-special schemes alike.
  if (!input.empty() && input.front() == '[') {
    // Rejects "[" alone and a missing closing bracket.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{HostKind::kIpv6, serialise_ipv6(*address)};
  }
  if (is_opaque) {
    std::string text;
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
      // Existing escapes such as "%41" pass through unchanged, since only controls and non-ASCII
      // bytes are encoded.
      append_percent_encoded(static_cast<unsigned char>(c), EncodeSet::kC0Control, text);
    }
    return ParsedHost{input.empty() ? HostKind::kEmpty : HostKind::kOpaque, std::move(text)};
  }
  // Decoding first lets "%e2%98%83" reach domain_to_ascii as the UTF-8 for a snowman; "%ff"
  // becomes a byte that is not valid UTF-8.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  // Once the last label looks numeric the host must be valid IPv4; there is no fallback to a
  // domain.
  if (ends_in_a_number(*ascii)) {
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return ParsedHost{HostKind::kIpv4, serialise_ipv4(*ipv4)};
  }
  return ParsedHost{HostKind::kDomain, std::move(*ascii)};
}

}  // namespace mesh
