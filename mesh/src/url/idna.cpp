// Domain to ASCII for the URL parser: UTS 46 non-transitional processing through libidn2, label
// by label, with the URL standard's own checks around it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <idn2.h>

#include "lorquin/utf8.h"
#include "url/url_host.h"

namespace mesh {
namespace {

struct Idn2Free {
  void operator()(void* p) const noexcept { idn2_free(p); }
};

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_xn(std::string_view label) noexcept {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// The four code points that UTS 46 treats differently in transitional processing:
// U+00DF, U+03C2, U+200C and U+200D.
bool has_deviation_character(std::string_view s) noexcept {
  return s.find("\xC3\x9F") != std::string_view::npos ||
         s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos ||
         s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// libidn2's ASCII form of `label`, or none with libidn2's code in `rc`.
std::optional<std::string> idn2_label(const std::string& label, int flags, int& rc) {
  char* out = nullptr;
  rc = idn2_to_ascii_8z(label.c_str(), &out, flags);
  const std::unique_ptr<char, Idn2Free> owned(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// UTS 46 processing of one label through libidn2; `rc` gets libidn2's code on failure.
std::optional<std::string> uts46_label(const std::string& label, int& rc) {
  if (auto ascii = idn2_label(label, IDN2_NONTRANSITIONAL, rc)) return ascii;
  // libidn2 applies the IDNA2008 code point table on top of UTS 46, which refuses code points
  // that UTS 46 allows (symbols such as U+2603). Transitional processing skips that table and
  // maps everything else the same way, except the four deviation characters; so it stands in
  // for non-transitional processing on labels without them.
  if (rc != IDN2_DISALLOWED || has_deviation_character(label)) return std::nullopt;
  return idn2_label(label, IDN2_TRANSITIONAL, rc);
}

// Punycode (RFC 3492) of a label's code points.
std::string punycode_encode(const std::u32string& input) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  const auto digit = [](std::uint64_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (const char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out += '-';
  std::uint64_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint64_t m = UINT64_MAX;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = kBase;; k += kBase) {
        const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Splits a label into pieces that UTS 46 maps independently: a cut before every ASCII
// character, and after every ASCII character that no combining mark composes with (all but
// letters and "<=>").
std::vector<std::string_view> independent_pieces(std::string_view label) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (c >= 0x80) continue;
    if (i > start) pieces.push_back(label.substr(start, i - start));
    start = i;
    const bool composes = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '<' ||
                          c == '=' || c == '>';
    if (!composes) {
      pieces.push_back(label.substr(i, 1));
      start = i + 1;
    }
  }
  if (start < label.size()) pieces.push_back(label.substr(start));
  return pieces;
}

// UTS 46 processing of one label that is not plain ASCII (or is an A-label).
std::optional<std::string> label_to_ascii(std::string_view label) {
  int rc = IDN2_OK;
  if (auto ascii = uts46_label(std::string(label), rc)) return ascii;
  // libidn2 also checks hyphen positions and label length, which URL hosts do not. Map the
  // label piece by piece, where those checks cannot fire, and encode the whole again.
  if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_TOO_BIG_LABEL &&
      rc != IDN2_TOO_BIG_DOMAIN && rc != IDN2_PUNYCODE_BIG_OUTPUT) {
    return std::nullopt;
  }
  std::u32string mapped;
  for (const std::string_view piece : independent_pieces(label)) {
    if (is_ascii(piece)) {
      for (const char c : piece) mapped += (c >= 'A' && c <= 'Z') ? c + 32 : c;
      continue;
    }
    const auto ascii = uts46_label(std::string(piece), rc);
    if (!ascii) return std::nullopt;
    std::uint32_t* code_points = nullptr;
    rc = idn2_to_unicode_8z4z(ascii->c_str(), &code_points, 0);
    const std::unique_ptr<std::uint32_t, Idn2Free> owned(code_points);
    if (rc != IDN2_OK || code_points == nullptr) return std::nullopt;
    for (const std::uint32_t* p = code_points; *p != 0; ++p) mapped += static_cast<char32_t>(*p);
  }
  bool all_ascii = true;
  for (const char32_t c : mapped) all_ascii = all_ascii && c < 0x80;
  if (all_ascii) return std::string(mapped.begin(), mapped.end());
  // libidn2 decodes an A-label only when its ASCII characters are letters, digits, '-' and '_'
  // (and refuses any other label that needs one), so a host encoded with another would not
  // parse again.
  for (const char32_t c : mapped) {
    const bool decodable = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
    if (!decodable) return std::nullopt;
  }
  return "xn--" + punycode_encode(mapped);
}

// Length of the label separator at s[i]: '.' or one of the three full stops that UTS 46 maps to
// '.' (U+3002, U+FF0E, U+FF61); 0 for anything else.
std::size_t separator_length(std::string_view s, std::size_t i) noexcept {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i);
  for (const std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(dot)) return dot.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Invalid UTF-8 decodes to U+FFFD, which UTS 46 disallows. A NUL survives the mapping and
  // is forbidden; refusing it here also keeps it away from libidn2's C strings.
  if (!lorquin::is_valid_utf8(domain)) return std::nullopt;
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  std::string result;
  std::size_t start = 0;
  for (std::size_t i = 0;; ) {
    const std::size_t sep = i < domain.size() ? separator_length(domain, i) : 1;
    if (sep == 0) {
      ++i;
      continue;
    }
    const std::string_view label = domain.substr(start, i - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      for (const char c : label) result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else {
      const auto ascii = label_to_ascii(label);
      if (!ascii) return std::nullopt;
      result += *ascii;
    }
    if (i >= domain.size()) break;
    result += '.';
    i += sep;
    start = i;
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace mesh
