// libFuzzer target for the relay codec: frames decoded one after another from the input, and
// the input taken as an HTTP upgrade request and response. Nothing may crash, read out of
// bounds or take a frame longer than the input or the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mesh::relay;
  std::span<const std::uint8_t> in(data, size);
  for (;;) {
    const auto d = decode_frame(in);
    // A frame still coming is longer than what is in hand, and never longer than any frame.
    if (d.status == Decoded::Status::kNeedMore && d.size != 0 &&
        (d.size <= in.size() || d.size > kMaxFrame)) {
      std::abort();
    }
    if (d.status != Decoded::Status::kFrame) break;
    if (d.size > in.size() || d.size > kMaxFrame || d.frame.body.size() + kHeaderSize != d.size) {
      std::abort();
    }
    in = in.subspan(d.size);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UpgradeRequest r;
  const auto h = parse_upgrade_request(text, r);
  if (h.status == Head::Status::kDone && (h.size > size || r.path.empty())) std::abort();
  const auto g = parse_upgrade_response(text);
  if (g.status == Head::Status::kDone && g.size > size) std::abort();
  return 0;
}
