// libFuzzer target for the STUN codec: the input as a binding request and as a success
// response. Nothing may crash or read out of bounds; what parses must re-encode to a message
// that parses to the same values.
#include <cstddef>
#include <cstdint>
#include <span>

#include "direct/stun.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mesh::direct::stun;
  const std::span<const std::uint8_t> in(data, size);
  if (const auto tx = parse_binding_request(in)) {
    FUZZ_CHECK(is_stun(in));
    FUZZ_CHECK(parse_binding_request(binding_request(*tx)) == tx);
  }
  if (const auto r = parse_binding_success(in)) {
    const auto again = parse_binding_success(binding_success(r->tx, r->mapped));
    FUZZ_CHECK(again && again->tx == r->tx && again->mapped == r->mapped);
  }
  return 0;
}
