// Scores: the grouping of the sums, and the vector kernel against the scalar one bit for bit.
#include "scoring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "reference.h"

namespace graph {
namespace {

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Sums that land on an f32 rounding midpoint: a plain running sum of the 256 products rounds
// down to 1, the grouped sum keeps the three tiny products together and rounds up.
std::vector<float> midpoint_row() {
  std::vector<float> x(DIMENSION, 0.0f);
  x[0] = 1.0f;
  x[1] = std::ldexp(1.0f, -12);  // product 2^-24: the running total is 1 + 2^-24, a midpoint
  x[4] = x[5] = x[6] = std::ldexp(1.0f, -27);  // products of 2^-54 each
  return x;
}

TEST(DotProduct, SumsInGroupsOfFour) {
  const std::vector<float> x = midpoint_row();
  double running = 0.0;
  for (size_t j = 0; j < DIMENSION; ++j) running += static_cast<double>(x[j]) * x[j];
  ASSERT_EQ(static_cast<float>(running), 1.0f);  // what an ungrouped sum would give
  EXPECT_EQ(dot_product(x.data(), x.data()), std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(dot_product(x.data(), x.data()), graph_test::reference_score(x, x));
}

TEST(DotProduct, MatchesModelOnRandomRows) {
  std::mt19937 rng(graph_test::test_seed());
  std::normal_distribution<float> component(0.0f, 1.0f);
  for (int t = 0; t < 200; ++t) {
    std::vector<float> x(DIMENSION), y(DIMENSION);
    for (float& v : x) v = component(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
    for (float& v : y) v = component(rng);
    EXPECT_EQ(bits(dot_product(x.data(), y.data())), bits(graph_test::reference_score(x, y)));
  }
}

// A table whose rows mix magnitudes widely, so that rounding differences would show, plus rows
// holding zeros of both signs, infinities and NaNs.
VectorTable awkward_table(std::mt19937& rng, uint32_t count) {
  VectorTable table = VectorTable::zeros(count);
  std::normal_distribution<float> component(0.0f, 1.0f);
  for (float& v : table.values) {
    v = component(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 60) - 30);
  }
  for (size_t j = 0; j < DIMENSION; ++j) table.row(1)[j] = -0.0f;
  table.row(2)[7] = std::numeric_limits<float>::infinity();
  // The NaN that arithmetic on infinities produces, the only kind prepared vectors can hold.
  table.row(3)[100] = std::bit_cast<float>(0xFFC00000u);
  const std::vector<float> mid = midpoint_row();
  std::memcpy(table.row(4), mid.data(), DIMENSION * 4);
  return table;
}

TEST(SelectionScorer, VectorKernelsEqualScalarBitForBit) {
  std::mt19937 rng(graph_test::test_seed());
  const VectorTable table = awkward_table(rng, 300);
  SelectionScorer scalar(ScoreKernel::kScalar);
  for (ScoreKernel kernel : {ScoreKernel::kAvx2, ScoreKernel::kAvx512}) {
    SCOPED_TRACE(static_cast<int>(kernel));
    if (!kernel_supported(kernel)) {
      std::printf("vector kernel %d skipped: this CPU does not run it\n", static_cast<int>(kernel));
      continue;
    }
    SelectionScorer vector(kernel);
    // Sizes around the block widths, with repeated indices.
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 24u, 257u, 1001u}) {
      SCOPED_TRACE(size);
      std::vector<uint32_t> selection(size);
      for (uint32_t& i : selection) i = rng() % table.count;
      selection[0] = 4;
      scalar.assign(table, selection);
      vector.assign(table, selection);
      for (uint32_t query : {0u, 1u, 2u, 3u, 4u, 5u, 299u}) {
        std::vector<float> want(size), got(size);
        scalar.score(table, selection, table.row(query), want.data());
        vector.score(table, selection, table.row(query), got.data());
        for (size_t i = 0; i < size; ++i) {
          ASSERT_EQ(bits(got[i]), bits(want[i])) << "query " << query << " position " << i;
        }
      }
    }
  }
}

TEST(SelectionScorer, ChosenKernelScoresLikeDotProduct) {
  std::mt19937 rng(graph_test::test_seed());
  const VectorTable table = awkward_table(rng, 20);
  const std::vector<uint32_t> selection = {5, 4, 4, 19, 0};
  SelectionScorer scorer(best_kernel());
  scorer.assign(table, selection);
  std::vector<float> got(selection.size());
  scorer.score(table, selection, table.row(4), got.data());
  for (size_t i = 0; i < selection.size(); ++i) {
    EXPECT_EQ(bits(got[i]), bits(dot_product(table.row(4), table.row(selection[i]))));
  }
}

}  // namespace
}  // namespace graph
