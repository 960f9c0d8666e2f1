// Fuzz target: the URL parser. The input is a URL, or a base URL, a 0xFF byte and a URL to parse
// against it. Parsing must be deterministic; a parsed URL's href must be printable ASCII and must
// parse again, alone and against the URL itself as base, to the same href and the same
// components.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "mesh/url.h"

namespace {

bool same_components(const mesh::Url& a, const mesh::Url& b) {
  return a.href() == b.href() && a.scheme() == b.scheme() && a.username() == b.username() &&
         a.password() == b.password() && a.host() == b.host() &&
         a.host_kind() == b.host_kind() && a.port() == b.port() &&
         a.has_opaque_path() == b.has_opaque_path() && a.pathname() == b.pathname() &&
         a.query() == b.query() && a.fragment() == b.fragment();
}

std::optional<mesh::Url> parse(std::string_view input, std::optional<std::string_view> base) {
  return base ? mesh::Url::parse(input, *base) : mesh::Url::parse(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> base;
  if (const std::size_t split = input.find('\xff'); split != std::string_view::npos) {
    base = input.substr(0, split);
    input.remove_prefix(split + 1);
  }

  const std::optional<mesh::Url> first = parse(input, base);
  const std::optional<mesh::Url> again = parse(input, base);
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) return 0;
  FUZZ_CHECK(same_components(*first, *again));

  for (const char c : first->href()) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);

  const std::optional<mesh::Url> reparsed = mesh::Url::parse(first->href());
  FUZZ_CHECK(reparsed.has_value() && same_components(*first, *reparsed));
  const std::optional<mesh::Url> against_itself = mesh::Url::parse(first->href(), &*first);
  FUZZ_CHECK(against_itself.has_value() && same_components(*first, *against_itself));
  return 0;
}
