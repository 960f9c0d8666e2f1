// Phase 1 on files whose rows go through every row group of the centring code (groups of 16 and
// 8 and single rows) while holding subnormal products, infinities and the NaNs they lead to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "graph_error.h"
#include "reference.h"
#include "vectors.h"

namespace graph {
namespace {

TEST(PrepareVectors, EveryRowGroupMatchesModelWithSpecialValues) {
  std::mt19937 rng(graph_test::test_seed());
  // 16 + 16 + 8 + 7 rows: the batch of 32, then a group of 8 and single rows.
  for (size_t n : {16u, 17u, 24u, 47u}) {
    for (bool overflow : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " rows, overflow " << overflow);
      std::vector<graph_test::Record> records = graph_test::random_records(rng, n);
      if (overflow) {
        records[n - 1].scale = 3.0e38f;  // infinite components, then NaNs through the mean
        records[n / 2].scale = -std::numeric_limits<float>::max();
      } else {
        // Products and mean contributions near and below the smallest normal f32.
        for (graph_test::Record& r : records) r.scale *= 1e-37f;
        records[1].scale = 1e-40f;
        records[2].scale = -std::numeric_limits<float>::denorm_min();
      }
      const std::vector<uint8_t> want =
          graph_test::output_file(graph_test::reference_prepare(records));

      const int in = graph_test::memory_file(graph_test::input_file(records));
      const int out = graph_test::memory_file({});
      const int out_view = dup(out);
      const Result<VectorTable> result = prepare_vectors(in, out);
      const std::vector<uint8_t> got = graph_test::file_content(out_view);
      close(out_view);
      ASSERT_TRUE(result.ok()) << describe_error(result.error());
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace graph
