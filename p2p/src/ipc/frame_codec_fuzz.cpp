// Fuzz target: the host frame decoder with the JSON rules behind it. The same bytes fed whole
// and fed in pieces of sizes taken from the input itself must give the same frames and the same
// first error, and never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipc/frame_codec.h"

namespace {

// One line per result, as comparable text.
std::string describe(const p2p::HostFrame& frame) {
  if (const auto* c = std::get_if<p2p::ControlFrame>(&frame)) {
    return "control " + p2p::write_json(c->object);
  }
  if (const auto* d = std::get_if<p2p::DataFrame>(&frame)) {
    return "data " + std::to_string(d->stream) + " " +
           std::string(d->payload.bytes().begin(), d->payload.bytes().end());
  }
  if (std::holds_alternative<p2p::EndOfInput>(frame)) return "end";
  const auto& e = std::get<p2p::FrameError>(frame);
  return "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.description;
}

// Feeds `input` in pieces of the sizes `next_piece` gives, then ends it; stops at the first error.
template <typename NextPiece>
std::vector<std::string> decode(std::span<const std::uint8_t> input, NextPiece next_piece,
                                p2p::FrameDecoder::Payload mode) {
  p2p::FrameDecoder decoder;
  std::vector<std::string> out;
  while (!input.empty()) {
    std::span<const std::uint8_t> piece = input.first(std::min(next_piece(), input.size()));
    input = input.subspan(piece.size());
    while (!piece.empty()) {
      const std::size_t used = decoder.feed(piece, mode);
      piece = piece.subspan(used);
      if (std::optional<p2p::HostFrame> frame = decoder.take()) {
        out.push_back(describe(*frame));
        if (std::holds_alternative<p2p::FrameError>(*frame)) return out;
      } else if (!piece.empty()) {
        std::abort();  // without a result the decoder takes everything it is given
      }
    }
  }
  out.push_back(describe(decoder.finish()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Payload = p2p::FrameDecoder::Payload;
  const std::span<const std::uint8_t> input(data, size);
  const std::vector<std::string> whole = decode(input, [&] { return input.size(); }, Payload::kCopy);
  // Lent payloads read the input in place: the same frames.
  if (decode(input, [&] { return input.size(); }, Payload::kLend) != whole) std::abort();
  // Piece sizes 1..16 from a simple generator seeded by the input's length and first byte.
  for (const Payload mode : {Payload::kCopy, Payload::kLend}) {
    std::uint32_t state =
        static_cast<std::uint32_t>(size) * 2654435761u + (size > 0 ? data[0] : 0);
    const std::vector<std::string> pieces = decode(
        input,
        [&] {
          state = state * 1664525u + 1013904223u;
          return static_cast<std::size_t>(state >> 28) + 1;
        },
        mode);
    if (whole != pieces) std::abort();
  }
  return 0;
}
