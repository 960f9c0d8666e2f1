// Text encodings of binary values: lowercase hexadecimal and base64url without padding.
// Pure functions, safe from any thread; none of them throws except by running out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mesh {

// Two lowercase hexadecimal digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes exactly 2 * out.size() lowercase hexadecimal digits into `out`. Upper-case digits,
// any other character and any other length fail; on failure `out` is zeroed.
[[nodiscard]] bool hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Decodes lowercase hexadecimal text of even length; none on any other input.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Base64url (RFC 4648 section 5, alphabet A-Z a-z 0-9 '-' '_') without '=' padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The number of bytes that `text_size` base64url characters decode to, or none for a length no
// encoding produces (a remainder of 1 modulo 4).
[[nodiscard]] std::optional<std::size_t> base64url_decoded_size(std::size_t text_size) noexcept;

// Strict decoding: only the alphabet above ('=', white space and everything else fail), the
// spare low bits of the last character must be zero, and out.size() must equal
// base64url_decoded_size(text.size()). On failure `out` is zeroed, so a partly decoded secret
// never stays behind.
[[nodiscard]] bool base64url_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Strict decoding as above into a new buffer; none on any failure.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace mesh
