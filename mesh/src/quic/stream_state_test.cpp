// The receive buffer of a stream: bytes come out in order whatever the sizes of the pieces
// they went in as and of the reads that take them, across block boundaries and reused blocks.
#include "quic/stream_state.h"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace mesh {
namespace {

struct Case {
  const char* name;
  std::vector<std::size_t> pieces;  // appended in turn, cycling, until `total` bytes
  std::vector<std::size_t> reads;   // read sizes, cycling, after every `read_every` pieces
  std::size_t read_every;
  std::size_t total;
};

TEST(RxBufferTest, BytesComeOutInOrder) {
  const std::vector<Case> cases = {
      {"packets read whole", {1200}, {1 << 20}, 1, 300'000},
      {"packets read in large reads", {1200, 1350, 17}, {256 * 1024}, 200, 3'000'000},
      {"reads smaller than a piece", {1200}, {1, 7, 100}, 3, 200'000},
      {"pieces larger than a block", {RxBuffer::kBlock + 5, 3}, {4096, 70'000}, 1, 2'000'000},
      {"trickle of tiny pieces", {1}, {3}, 2, 10'000},
      {"reads straddling blocks", {999}, {RxBuffer::kBlock - 1, RxBuffer::kBlock + 1}, 70, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> source(c.total);
    for (std::size_t i = 0; i < source.size(); ++i) {
      source[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    }
    RxBuffer rx;
    std::vector<std::uint8_t> out;
    std::size_t in = 0, piece = 0, read = 0;
    auto take = [&] {
      const std::size_t before = rx.size();
      auto got = rx.take(c.reads[read++ % c.reads.size()]);
      ASSERT_FALSE(got.empty());
      ASSERT_EQ(rx.size(), before - got.size());
      out.insert(out.end(), got.begin(), got.end());
    };
    while (in < source.size()) {
      const std::size_t len = std::min(c.pieces[piece++ % c.pieces.size()], source.size() - in);
      rx.append(source.data() + in, len);
      in += len;
      if (piece % c.read_every == 0) take();
    }
    while (!rx.empty()) take();
    ASSERT_EQ(out.size(), source.size());
    EXPECT_TRUE(out == source);
  }
}

TEST(RxBufferTest, TakesAtMostWhatWasAskedAndClearEmpties) {
  RxBuffer rx;
  std::vector<std::uint8_t> bytes(10'000);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  rx.append(bytes.data(), bytes.size());
  EXPECT_EQ(rx.take(100).size(), 100u);
  EXPECT_EQ(rx.size(), 9'900u);
  rx.clear();
  EXPECT_TRUE(rx.empty());
  EXPECT_TRUE(rx.take(10).empty());
  rx.append(bytes.data(), 5);
  auto got = rx.take(10);
  EXPECT_EQ(got, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5));
}

}  // namespace
}  // namespace mesh
