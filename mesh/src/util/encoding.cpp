// Lowercase hexadecimal and strict base64url (no padding) encoders and decoders.
#include "mesh/encoding.h"

namespace mesh {
namespace {

// Indexed by a nibble, so only the sixteen digits are ever read.
constexpr char kHexDigits[] = "0123456789abcdef";
// Indexed by a 6-bit value; base64url_value is its inverse.
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a lowercase hexadecimal digit, or -1.
int hex_value(char c) noexcept {
  // Lowercase only, so "00FF" is refused.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Value of a base64url character, or -1.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Zeroes a buffer in a way the optimiser keeps, without pulling libsodium into this file.
void wipe(std::span<std::uint8_t> out) noexcept {
  // Volatile writes cannot be dropped as dead stores.
  volatile std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < out.size(); ++i) p[i] = 0;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0x7a becomes "7a".
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return text;
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // Every failure zeroes all of out, so a caller never sees a partly decoded buffer.
  if (text.size() != out.size() * 2) {
    wipe(out);
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      wipe(out);
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hex_decode(text, out)) return std::nullopt;
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounded-up 4n/3: 2 bytes give (8 + 2) / 3 = 3 characters, as in "Zm8".
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit group, cut into four 6-bit indices from the top.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    text += kBase64UrlAlphabet[v >> 18 & 63];
    text += kBase64UrlAlphabet[v >> 12 & 63];
    text += kBase64UrlAlphabet[v >> 6 & 63];
    text += kBase64UrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, its low 2 bits followed by four zero bits: "f" gives
  // "Zg".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    text += kBase64UrlAlphabet[v >> 18 & 63];
    text += kBase64UrlAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    text += kBase64UrlAlphabet[v >> 18 & 63];
    text += kBase64UrlAlphabet[v >> 12 & 63];
    text += kBase64UrlAlphabet[v >> 6 & 63];
  }
  return text;
}

std::optional<std::size_t> base64url_decoded_size(std::size_t text_size) noexcept {
  const std::size_t rest = text_size % 4;
  // One character holds 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  // Full groups of 4 give 3 bytes and a tail of 2 or 3 gives 1 or 2: 43 gives 10 * 3 + 2 = 32.
  return text_size / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

bool base64url_decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
  const auto size = base64url_decoded_size(text.size());
  // With the size checked first, the loop writes exactly out.size() bytes and needs no bounds
  // check.
  if (!size || *size != out.size()) {
    wipe(out);
    return false;
  }
  std::uint32_t acc = 0;  // bits not yet written, right-aligned
  int bits = 0;
  std::size_t n = 0;
  for (const char c : text) {
    const int v = base64url_value(c);
    if (v < 0) {
      wipe(out);
      return false;
    }
    // At most 6 bits are pending before this step, so 12 bits hold them and the new 6; higher
    // bits, already written, fall off the mask.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "Zg": 25 << 6 | 32 is 1632; dropping the 4 pending bits gives 102, 'f', and leaves
      // those 4 bits 0.
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // What is left over (0, 2 or 4 bits) carries no data and must be zero, so that each byte
  // string has exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) {
    wipe(out);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  const auto size = base64url_decoded_size(text.size());
  if (!size) return std::nullopt;
  // Sized from the text, so the overload below fails only on a bad character or nonzero spare
  // bits.
  std::vector<std::uint8_t> out(*size);
  if (!base64url_decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace mesh
