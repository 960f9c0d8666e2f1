// Domain to ASCII for the URL parser: UTS 46 non-transitional processing through libidn2, label
// by label, with the URL standard's own checks around it.
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "url_host.h"

namespace mesh {
namespace {

struct Idn2Free {
  void operator()(char* p) const noexcept { idn2_free(p); }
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

// UTS 46 processing of one label that is not plain ASCII (or is an A-label).
std::optional<std::string> label_to_ascii(std::string_view label) {
  const std::string text(label);
  int rc = IDN2_OK;
  if (auto ascii = idn2_label(text, IDN2_NONTRANSITIONAL, rc)) return ascii;
  // libidn2 applies the IDNA2008 code point table on top of UTS 46, which refuses code points
  // that UTS 46 allows (symbols such as U+2603). Transitional processing skips that table and
  // maps everything else the same way, except the four deviation characters; so it stands in
  // for non-transitional processing on labels without them.
  if (rc != IDN2_DISALLOWED || has_deviation_character(text)) return std::nullopt;
  return idn2_label(text, IDN2_TRANSITIONAL, rc);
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
  // Invalid UTF-8 decodes to U+FFFD, which UTS 46 disallows; an ASCII forbidden code point
  // survives the mapping unchanged, so it fails here as it would after it.
  for (std::size_t i = 0; i < domain.size();) {
    bool complete;
    i += utf8_valid_prefix(domain, i, &complete);
    if (!complete) return std::nullopt;
  }
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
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
