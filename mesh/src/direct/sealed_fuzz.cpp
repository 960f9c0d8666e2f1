// libFuzzer target for the sealed direct-path messages: the input as a plaintext and as a
// sealed message for a fixed key. Nothing may crash or read out of bounds; a plaintext that
// decodes must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "direct/sealed.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mesh::direct;
  static const Sealer sealer([] {
    std::array<std::uint8_t, 32> s{};
    s.fill(7);
    return s;
  }());
  const std::span<const std::uint8_t> in(data, size);
  if (const auto m = decode_plain(in)) {
    const auto again = encode_plain(*m);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  }
  (void)sealer.open(in);
  return 0;
}
