// The read buffer: bytes come out in the order they went in, whether room is made by moving
// what is left down or by growing, and an emptied buffer can give its memory back.
#include "relay/byte_buffer.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace mesh::relay {
namespace {

TEST(ByteBuffer, KeepsOrderAcrossMovesAndGrowthAndReleasesWhenEmpty) {
  ByteBuffer b;
  std::vector<std::uint8_t> in(300), out;
  std::iota(in.begin(), in.end(), std::uint8_t{0});
  std::size_t fed = 0;
  // (bytes read, bytes taken) per step: growth from nothing, a move down of a remainder, a
  // growth that keeps a remainder, and taking everything.
  const struct {
    std::size_t read, take;
  } steps[] = {{100, 90}, {50, 40}, {120, 100}, {30, 70}};
  for (const auto& s : steps) {
    auto room = b.prepare(s.read);
    ASSERT_EQ(room.size(), s.read);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(fed), s.read, room.begin());
    b.commit(s.read);
    fed += s.read;
    const auto data = b.data();
    ASSERT_GE(data.size(), s.take);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(s.take));
    b.consume(s.take);
  }
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(out, in);

  const std::size_t capacity = b.capacity();
  b.release_if_empty(capacity);  // not more than what may be kept
  EXPECT_EQ(b.capacity(), capacity);
  b.prepare(1);
  b.commit(1);
  b.release_if_empty();  // not empty
  EXPECT_EQ(b.capacity(), capacity);
  b.consume(1);
  b.release_if_empty();
  EXPECT_EQ(b.capacity(), 0u);
}

}  // namespace
}  // namespace mesh::relay
