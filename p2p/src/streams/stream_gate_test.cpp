/*
 * Tests the stream gate against a table of cases, under small limits where every boundary is a few
 * bytes away and under the real own and team limits. Each case's input is fed in one read, byte by
 * byte, and cut at every one and two points, including empty reads. Borrowed Forwards are copied
 * into owned values, and Forwards of consecutive reads are joined, so every splitting must match
 * the one list the case gives for a single read. The read where the gate stopped must hold the
 * case's violating byte; further tests follow the phase after each byte and the violation codes.
 */
#include "streams/stream_gate.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Small limits so that every boundary is a few bytes away: plain frames up to 5 bytes, segmented
// frames of at most 3 segments of at most 6 bytes and 10 bytes in all, one per stream.
constexpr StreamLimits kSmall{{10, 3, 6, 1}, 5};

// Builds input bytes: numbers become big-endian words, text its bytes, Raw single bytes.
struct Raw {
  std::uint8_t byte;
};
// The implicit constructors let `bytes({5u, "abcde"})` mix kinds: a number is always four bytes,
// so a single byte such as a segment count needs `Raw`.
struct Piece {
  // Big-endian, like the format's lengths: 0x01000000 gives 01 00 00 00.
  Piece(std::uint32_t word) : bytes{std::uint8_t(word >> 24), std::uint8_t(word >> 16),
                                    std::uint8_t(word >> 8), std::uint8_t(word)} {}
  // The text's bytes only, without its terminating zero.
  Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}
  Piece(Raw raw) : bytes{raw.byte} {}
  Bytes bytes;
};
Bytes bytes(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}
// The four FF bytes that begin a segmented frame; a plain length can never take this value.
constexpr std::uint32_t kMarker = 0xFFFFFFFFu;

// An output with a Forward's bytes as the host gets them: its carried bytes, then its run.
struct Fwd {
  Bytes bytes;
  friend bool operator==(const Fwd&, const Fwd&) = default;
};
using Out = std::variant<Fwd, GateAnnounce>;
Out fwd(Bytes b) { return Fwd{std::move(b)}; }
Out ann(std::vector<std::uint32_t> l) { return GateAnnounce{std::move(l)}; }

// Copies the carried bytes and then the lent run into one owned buffer, as the host would receive
// them, so results can be compared after the fed buffer is gone.
Out owned(const GateOutput& out) {
  if (const auto* f = std::get_if<GateForward>(&out)) {
    Bytes b(f->carried().begin(), f->carried().end());
    b.insert(b.end(), f->bytes.begin(), f->bytes.end());
    return Fwd{std::move(b)};
  }
  return std::get<GateAnnounce>(out);
}
std::vector<Out> owned(const std::vector<GateOutput>& outputs) {
  std::vector<Out> out;
  for (const GateOutput& o : outputs) out.push_back(owned(o));
  return out;
}

// One input with the outputs and verdict it must give however it is split into reads.
struct Case {
  const char* name;
  StreamLimits limits;
  Bytes input;
  std::vector<Out> outputs;  // as one read gives them
  GateVerdict verdict = GateVerdict::Ok;
  std::size_t violating_byte = 0;  // index of the byte that stops the gate (not Ok only)
};

std::vector<Case> cases() {
  const auto ok = GateVerdict::Ok;
  const auto big = GateVerdict::FrameTooLarge;
  const auto over = GateVerdict::OverBudget;
  // Violating bytes are header positions. In "frame too large by one", the first frame fills bytes
  // 0 to 4, and the next length ends at byte 8. In "team: one byte more in all", the marker is
  // bytes 0 to 3 and the count is byte 4. The five lengths end at bytes 8, 12, 16, 20 and 24. At
  // byte 24 the sum passes the 1 MiB the case before it accepts.
  return {
      {"nothing", kSmall, {}, {}, ok},
      {"half a length forwards nothing yet", kSmall, bytes({Raw{0}, Raw{0}}), {}, ok},
      {"plain frame of the largest size", kSmall, bytes({5u, "abcde"}),
       {fwd(bytes({5u, "abcde"}))}, ok},
      {"zero-length frame then a frame", kSmall, bytes({0u, 1u, "x"}),
       {fwd(bytes({0u, 1u, "x"}))}, ok},
      {"frame too large by one: its length is not forwarded", kSmall, bytes({1u, "x", 6u, "abcdef"}),
       {fwd(bytes({1u, "x"}))}, big, 8},
      {"largest non-marker length", kSmall, bytes({0xFFFFFFFEu}), {}, big, 3},
      {"segmented frame: announcement then payload, no header", kSmall,
       bytes({kMarker, Raw{2}, 3u, 5u, "12345678"}), {ann({3, 5}), fwd(bytes({"12345678"}))}, ok},
      {"plain bytes before a segmented header in one read", kSmall,
       bytes({1u, "p", kMarker, Raw{1}, 2u, "qr", 0u}),
       {fwd(bytes({1u, "p"})), ann({2}), fwd(bytes({"qr", 0u}))}, ok},
      {"all lengths zero: the next byte starts a header", kSmall,
       bytes({kMarker, Raw{1}, 0u, 2u, "ab"}), {ann({0}), fwd(bytes({2u, "ab"}))}, ok},
      {"most segments, exact total, longest segment", kSmall,
       bytes({kMarker, Raw{3}, 0u, 4u, 6u, "0123456789"}), {ann({0, 4, 6}), fwd(bytes({"0123456789"}))},
       ok},
      {"count zero", kSmall, bytes({kMarker, Raw{0}}), {}, over, 4},
      {"count above the most segments", kSmall, bytes({kMarker, Raw{4}, 1u}), {}, over, 4},
      {"segment one byte too long, before the other lengths", kSmall,
       bytes({kMarker, Raw{3}, 1u, 7u, 1u}), {}, over, 12},
      {"total one byte too much", kSmall, bytes({kMarker, Raw{3}, 6u, 4u, 1u}), {}, over, 16},
      {"second segmented frame at its fourth marker byte", kSmall,
       bytes({kMarker, Raw{1}, 1u, "z", 2u, "ab", kMarker, Raw{1}}),
       {ann({1}), fwd(bytes({"z", 2u, "ab"}))}, over, 19},
      {"valid frame then an oversized length", kSmall, bytes({2u, "ab", 0x01000000u}),
       {fwd(bytes({2u, "ab"}))}, big, 9},
      {"own: a plain frame of 1 MiB starts", stream_limits(true), bytes({1048576u, "ab"}),
       {fwd(bytes({1048576u, "ab"}))}, ok},
      {"own: 1 MiB and one byte", stream_limits(true), bytes({1048577u}), {}, big, 3},
      {"own: 64 segments pass the count", stream_limits(true), bytes({kMarker, Raw{64}}), {}, ok},
      {"own: 65 segments", stream_limits(true), bytes({kMarker, Raw{65}}), {}, over, 4},
      {"team: four segments of 256 KiB make exactly 1 MiB", stream_limits(false),
       bytes({kMarker, Raw{4}, 262144u, 262144u, 262144u, 262144u}),
       {ann({262144, 262144, 262144, 262144})}, ok},
      {"team: one byte more in all", stream_limits(false),
       bytes({kMarker, Raw{5}, 262144u, 262144u, 262144u, 262143u, 2u}), {}, over, 24},
      {"team: a segment of 256 KiB and one byte", stream_limits(false),
       bytes({kMarker, Raw{1}, 262145u}), {}, over, 8},
      {"team: 11 segments", stream_limits(false), bytes({kMarker, Raw{11}}), {}, over, 4},
      {"team: frame of 64 KiB and one byte", stream_limits(false), bytes({65537u}), {}, big, 3},
  };
}

// What several reads gave, with the Forwards of consecutive reads joined, and the read in which
// the gate stopped.
struct Run {
  std::vector<Out> outputs;
  GateVerdict verdict = GateVerdict::Ok;
  std::optional<std::size_t> stopped_in;  // index of the read
};

// `cuts` are ascending read boundaries: the reads are [0, cuts[0]), [cuts[0], cuts[1]), and so on
// up to the input's end. Equal or zero cuts make empty reads, which the gate must accept without
// output.
Run feed_in_reads(const StreamLimits& limits, const Bytes& input,
                  const std::vector<std::size_t>& cuts) {
  StreamGate gate(limits.budget, limits.max_plain_frame);
  Run run;
  std::size_t from = 0;
  // There is one more read than there are cuts, so the last read always reaches the end of the
  // input.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    GateResult r = gate.feed(std::span(input).subspan(from, to - from));
    for (std::size_t k = 0; k + 1 < r.outputs.size(); ++k) {
      EXPECT_FALSE(std::holds_alternative<GateForward>(r.outputs[k]) &&
                   std::holds_alternative<GateForward>(r.outputs[k + 1]));
    }
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      // A Forward lends a run of this read's bytes; only a read's first output carries bytes
      // (of a length begun in an earlier read).
      if (const auto* f = std::get_if<GateForward>(&r.outputs[k])) {
        EXPECT_FALSE(f->bytes.empty());
        EXPECT_GE(f->bytes.data(), input.data() + from);
        EXPECT_LE(f->bytes.data() + f->bytes.size(), input.data() + to);
        EXPECT_TRUE(k == 0 || f->carried_length == 0);
      }
      Out out = owned(r.outputs[k]);
      // A Forward that follows a Forward, here or at the end of an earlier read, extends it. This
      // is how a frame split over reads compares equal to the frame in one read.
      auto* joined = run.outputs.empty() ? nullptr : std::get_if<Fwd>(&run.outputs.back());
      auto* next = std::get_if<Fwd>(&out);
      if (joined != nullptr && next != nullptr) {
        joined->bytes.insert(joined->bytes.end(), next->bytes.begin(), next->bytes.end());
      } else {
        EXPECT_FALSE(run.stopped_in.has_value()) << "output after the violation";
        run.outputs.push_back(std::move(out));
      }
    }
    // Only the first read with a verdict other than Ok sets `stopped_in`. Every read after it must
    // repeat that verdict.
    if (run.stopped_in) {
      EXPECT_EQ(r.verdict, run.verdict) << "a stopped gate keeps its verdict";
    } else if (r.verdict != GateVerdict::Ok) {
      run.verdict = r.verdict;
      run.stopped_in = i;
    }
    from = to;
  }
  return run;
}

// The read (of the given cuts) that holds byte `index`.
std::size_t read_holding(const std::vector<std::size_t>& cuts, std::size_t index) {
  // Counts the cuts at or below `index`. With cuts {3, 7}, byte 3 is in read 1 (reads start at a
  // cut) and byte 8 is in read 2.
  std::size_t read = 0;
  while (read < cuts.size() && cuts[read] <= index) ++read;
  return read;
}

void check(const Case& c, const std::vector<std::size_t>& cuts) {
  const Run run = feed_in_reads(c.limits, c.input, cuts);
  EXPECT_EQ(run.outputs, c.outputs);
  EXPECT_EQ(run.verdict, c.verdict);
  if (c.verdict != GateVerdict::Ok) {
    // Both sides are optionals, so a run that never stopped fails this comparison.
    EXPECT_EQ(run.stopped_in, read_holding(cuts, c.violating_byte));
  }
}

// The inner loop takes every b from a, so equal cuts and cuts at 0 or n are included. For n bytes
// this gives about n²/2 runs per case.
TEST(StreamGate, EveryCaseInOneReadByteByByteAndAtEverySplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("one read");
      StreamGate gate(c.limits.budget, c.limits.max_plain_frame);
      GateResult r = gate.feed(c.input);
      EXPECT_EQ(owned(r.outputs), c.outputs);
      EXPECT_EQ(r.verdict, c.verdict);
    }
    const std::size_t n = c.input.size();
    std::vector<std::size_t> each_byte;
    // Cuts 1 to n-1 give n one-byte reads. Empty input gives a single empty read.
    for (std::size_t i = 1; i < n; ++i) each_byte.push_back(i);
    {
      SCOPED_TRACE("byte by byte");  // the violation comes with its exact byte
      check(c, each_byte);
    }
    for (std::size_t a = 0; a <= n; ++a) {
      SCOPED_TRACE("split at " + std::to_string(a));
      check(c, {a});
      for (std::size_t b = a; b <= n; ++b) check(c, {a, b});
    }
  }
}

TEST(StreamGate, PhasesFollowTheFrames) {
  StreamGate gate(kSmall.budget, kSmall.max_plain_frame);
  // Twenty bytes: a plain length of 2 and its body, the marker, a count of 2, the lengths 1 and 0,
  // and a payload of 1 byte.
  const Bytes input = bytes({2u, "ab", kMarker, Raw{2}, 1u, 0u, "z"});
  // The phase after each single-byte read. Body starts only after a complete length or the last
  // segment length, and it ends after the last body or payload byte. The zero second length makes
  // the total 1, so one payload byte follows.
  const GatePhase after[] = {
      GatePhase::Header, GatePhase::Header, GatePhase::Header, GatePhase::Body,     // length
      GatePhase::Body,   GatePhase::Header,                                         // body
      GatePhase::Header, GatePhase::Header, GatePhase::Header, GatePhase::Count,    // marker
      GatePhase::Lengths,                                                           // count
      GatePhase::Lengths, GatePhase::Lengths, GatePhase::Lengths, GatePhase::Lengths,
      GatePhase::Lengths, GatePhase::Lengths, GatePhase::Lengths, GatePhase::Body,  // lengths
      GatePhase::Header,                                                            // payload
  };
  // Keeps the loop below from reading past `after`.
  ASSERT_EQ(std::size(after), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate.feed(std::span(input).subspan(i, 1)).verdict, GateVerdict::Ok);
    EXPECT_EQ(gate.phase(), after[i]);
  }
  // The marker was accepted, so one segmented frame has been counted against the budget of one.
  EXPECT_EQ(gate.segmented_seen(), 1u);
}

TEST(StreamGate, ViolationCodesAndReasons) {
  EXPECT_EQ(violation_code(GateVerdict::FrameTooLarge), 1u);
  EXPECT_STREQ(violation_reason(GateVerdict::FrameTooLarge), "frame_too_large");
  EXPECT_EQ(violation_code(GateVerdict::OverBudget), 3u);
  EXPECT_STREQ(violation_reason(GateVerdict::OverBudget), "over_budget");
}

}  // namespace
}  // namespace p2p
