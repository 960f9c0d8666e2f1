// Pieces of the URL parser shared by its source files: percent-encode sets, host parsing
// (domain, IPv4, IPv6, opaque host) and domain to ASCII. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/url.h"

namespace mesh {

// The percent-encode sets of the URL standard, each a superset of the one before, except that
// kSpecialQuery adds only "'" to kQuery and kPath builds on kQuery.
enum class EncodeSet : std::uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

// True when byte `c` (a byte of UTF-8 text) is percent-encoded under `set`. Every non-ASCII
// byte is, so encoding UTF-8 text byte by byte encodes each code point as its UTF-8 bytes.
[[nodiscard]] bool in_encode_set(unsigned char c, EncodeSet set) noexcept;

// Appends `c`, percent-encoded ("%XX", upper-case hex) when it is in `set`.
void append_percent_encoded(unsigned char c, EncodeSet set, std::string& out);

// Percent-decodes bytes: "%XX" with two hex digits becomes one byte, anything else stays.
[[nodiscard]] std::string percent_decode(std::string_view input);

// Forbidden host code points (NUL, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |); a domain
// also refuses every other C0 control, '%' and DEL.
[[nodiscard]] bool is_forbidden_host_code_point(unsigned char c) noexcept;
[[nodiscard]] bool is_forbidden_domain_code_point(unsigned char c) noexcept;

struct ParsedHost {
  HostKind kind;
  std::string text;  // the serialised host
};

// The host parser: `input` is the host text between the authority's delimiters, still
// percent-encoded; `is_opaque` is true for URLs with a non-special scheme.
[[nodiscard]] std::optional<ParsedHost> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with beStrict false: UTS 46 non-transitional processing of UTF-8 `domain`,
// then the empty-result and forbidden-domain-code-point checks. None on failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mesh
