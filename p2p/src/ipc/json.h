// JSON as the sidecar reads it from the host and writes it to the host and the log: a strict
// reader (nesting limit, no byte-order mark, whitespace only around the value) and a compact
// writer with keys in byte order. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sidecar_limits.h"

namespace p2p {

// Objects are std::map: keys sorted by their bytes (unsigned), a later duplicate replaces an
// earlier one. Numbers keep their kind: unsigned (digits only, fits in u64), signed (negative,
// fits in i64) or double (everything else).
using Json = nlohmann::json;

// Parses one JSON value preceded and followed only by space, tab, line feed or carriage return.
// Returns nullopt for anything else: invalid JSON, invalid UTF-8, a lone surrogate escape, a
// byte-order mark, nesting deeper than kMaxJsonDepth, a number beyond the double range.
[[nodiscard]] std::optional<Json> parse_json(std::string_view text);

// Writes `value` compact: no whitespace, keys in ascending byte order, only the quotation mark,
// the reverse solidus and characters below U+0020 escaped (\b \t \n \f \r, else \u00xx in
// lowercase), everything else as UTF-8. Bytes of a string that are not valid UTF-8 are written
// as U+FFFD so the output is always valid UTF-8 JSON. Never throws.
[[nodiscard]] std::string write_json(const Json& value);

// Field readers for request objects. A member of another JSON type than asked for counts as
// absent; `object` that is not an object has no members.

// The member `key`, or nullptr.
[[nodiscard]] const Json* find_field(const Json& object, std::string_view key);
// The text of a string member; empty text when absent or not a string.
[[nodiscard]] std::string read_text(const Json& object, std::string_view key);
// The text of a string member, or nullopt when absent or not a string.
[[nodiscard]] std::optional<std::string> read_string(const Json& object, std::string_view key);
// An unsigned JSON integer member (written with digits only and fitting in 64 bits; 5.0, 5e0
// and -0 are not). Note: a Json built in code from a signed C++ int holds a signed number and
// does not qualify; values that came through parse_json do.
[[nodiscard]] std::optional<std::uint64_t> read_u64(const Json& object, std::string_view key);
// A JSON true or false member.
[[nodiscard]] std::optional<bool> read_bool(const Json& object, std::string_view key);

}  // namespace p2p
