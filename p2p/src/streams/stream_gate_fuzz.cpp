// Fuzz target: the stream gate against a plain reference reading of the peer stream format. The
// first four input bytes choose small limits (so every boundary is reachable), the rest is the
// stream, fed in reads of sizes from a generator seeded by the input. The gate's outputs, joined
// across reads, must equal the model's, with the same verdict, in the read that holds the
// violating byte; no read gives two Forwards in a row, and a stopped gate stays stopped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "streams/stream_gate.h"

namespace {

using p2p::GateOutput;

// A run of forwarded bytes as the host gets them, joined across reads.
struct Joined {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Joined&, const Joined&) = default;
};
using Out = std::variant<Joined, p2p::GateAnnounce>;
using p2p::GateVerdict;

struct Outcome {
  std::vector<Out> outputs;  // Forwards joined
  GateVerdict verdict = GateVerdict::Ok;
  std::size_t stop_at = 0;  // the violating byte
};

void forward(std::vector<Out>& outputs, const std::uint8_t* from, std::size_t n) {
  if (n == 0) return;
  auto* last = outputs.empty() ? nullptr : std::get_if<Joined>(&outputs.back());
  if (last == nullptr) last = &std::get<Joined>(outputs.emplace_back(Joined{}));
  last->bytes.insert(last->bytes.end(), from, from + n);
}

std::uint32_t word_at(std::span<const std::uint8_t> in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
         (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// The whole stream read frame by frame with indices; incomplete headers forward nothing.
Outcome model(std::span<const std::uint8_t> in, const p2p::StreamLimits& limits) {
  Outcome o;
  auto stop = [&](GateVerdict v, std::size_t at) {
    o.verdict = v;
    o.stop_at = at;
    return o;
  };
  std::uint64_t pos = 0;
  std::uint32_t seen = 0;
  while (in.size() - pos >= 4) {
    const std::uint32_t word = word_at(in, pos);
    if (word != 0xFFFFFFFFu) {
      if (word > limits.max_plain_frame) return stop(GateVerdict::FrameTooLarge, pos + 3);
      const std::uint64_t frame = 4ull + word;
      forward(o.outputs, in.data() + pos, std::min<std::uint64_t>(frame, in.size() - pos));
      pos += frame;
      if (pos >= in.size()) break;
      continue;
    }
    if (seen >= limits.budget.max_segmented_frames) return stop(GateVerdict::OverBudget, pos + 3);
    if (pos + 4 >= in.size()) break;
    const std::uint32_t count = in[pos + 4];
    if (count == 0 || count > limits.budget.max_segments) {
      return stop(GateVerdict::OverBudget, pos + 4);
    }
    std::vector<std::uint32_t> lengths;
    std::uint64_t total = 0;
    std::uint64_t at = pos + 5;
    for (std::uint32_t j = 0; j < count; ++j) {
      if (in.size() - at < 4) return o;
      const std::uint32_t len = word_at(in, at);
      total += len;
      if (len > limits.budget.max_segment_len || total > limits.budget.max_total) {
        return stop(GateVerdict::OverBudget, at + 3);
      }
      lengths.push_back(len);
      at += 4;
    }
    o.outputs.emplace_back(p2p::GateAnnounce{std::move(lengths)});
    ++seen;
    forward(o.outputs, in.data() + at, std::min<std::uint64_t>(total, in.size() - at));
    pos = at + total;
    if (pos >= in.size()) break;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const p2p::StreamLimits limits{
      {data[3] % 40u, data[1] % 8u, data[2] % 24u, (data[0] >> 5) % 3u}, data[0] % 24u};
  const std::span<const std::uint8_t> stream(data + 4, size - 4);
  const Outcome expected = model(stream, limits);

  p2p::StreamGate gate(limits.budget, limits.max_plain_frame);
  Outcome got;
  bool stopped = false;
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + data[0];
  std::size_t from = 0;
  // Reads of 0 to 15 bytes, then two empty reads after the end.
  for (int tail = 0; tail < 2;) {
    state = state * 1664525u + 1013904223u;
    const std::size_t n = std::min<std::size_t>(state >> 28, stream.size() - from);
    if (from == stream.size()) ++tail;
    p2p::GateResult r = gate.feed(stream.subspan(from, n));
    for (std::size_t k = 0; k + 1 < r.outputs.size(); ++k) {
      FUZZ_CHECK(!(std::holds_alternative<p2p::GateForward>(r.outputs[k]) &&
                   std::holds_alternative<p2p::GateForward>(r.outputs[k + 1])));
    }
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      FUZZ_CHECK(!stopped);
      if (auto* f = std::get_if<p2p::GateForward>(&r.outputs[k])) {
        // Lent from this read; carried bytes only in a read's first output.
        FUZZ_CHECK(!f->bytes.empty());
        FUZZ_CHECK(f->bytes.data() >= stream.data() + from &&
                   f->bytes.data() + f->bytes.size() <= stream.data() + from + n);
        FUZZ_CHECK(k == 0 || f->carried_length == 0);
        forward(got.outputs, f->carried().data(), f->carried().size());
        forward(got.outputs, f->bytes.data(), f->bytes.size());
      } else {
        got.outputs.push_back(std::get<p2p::GateAnnounce>(std::move(r.outputs[k])));
      }
    }
    if (stopped) {
      FUZZ_CHECK(r.verdict == got.verdict);
    } else if (r.verdict != GateVerdict::Ok) {
      stopped = true;
      got.verdict = r.verdict;
      FUZZ_CHECK(expected.stop_at >= from && expected.stop_at < from + n);
    }
    from += n;
  }
  FUZZ_CHECK(got.verdict == expected.verdict);
  FUZZ_CHECK(got.outputs == expected.outputs);
  return 0;
}
