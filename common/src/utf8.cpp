// UTF-8 validation and repair.
#include "lorquin/utf8.h"

namespace lorquin {

std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& complete) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  complete = true;
  if (b < 0x80) return 1;
  std::size_t need;
  // Allowed range of the second byte: narrower after lead bytes that could start an overlong
  // form, a surrogate or a code point past U+10FFFF.
  unsigned char lower = 0x80, upper = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    if (b == 0xe0) lower = 0xa0;
    if (b == 0xed) upper = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    if (b == 0xf0) lower = 0x90;
    if (b == 0xf4) upper = 0x8f;
  } else {
    complete = false;
    return 1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      complete = false;
      return k;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lower || c > upper) {
      complete = false;
      return k;
    }
    lower = 0x80;
    upper = 0xbf;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    bool complete;
    i += utf8_sequence(s, i, complete);
    if (!complete) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool complete;
    const std::size_t n = utf8_sequence(s, i, complete);
    if (complete) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    i += n;
  }
  return out;
}

}  // namespace lorquin
