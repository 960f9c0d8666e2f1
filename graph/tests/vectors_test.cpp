// Phase 1: the prepared file and vectors against the tests' own model, and every input failure.
#include "vectors.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "graph_error.h"
#include "lorquin/write_all.h"
#include "reference.h"

namespace graph {
namespace {

using graph_test::Record;

// Runs prepare_vectors on memory files; keeps a second descriptor of the output to read it back.
struct PrepareRun {
  Result<VectorTable> result;  // an error until prepare_vectors runs
  std::vector<uint8_t> output;
  // Recorded just after prepare_vectors, so every test can require both descriptors closed on
  // success and on failure.
  bool input_closed = false;
  bool output_closed = false;
};

// The output file starts with output_before. The dup shares its open file, so its content can
// still be read after prepare_vectors closes out.
PrepareRun run_prepare(const std::vector<uint8_t>& input,
                       const std::vector<uint8_t>& output_before = {}) {
  const int in = graph_test::memory_file(input);
  const int out = graph_test::memory_file(output_before);
  const int out_view = dup(out);
  PrepareRun run;
  run.result = prepare_vectors(in, out);
  run.input_closed = !graph_test::is_open(in);
  run.output_closed = !graph_test::is_open(out);
  run.output = graph_test::file_content(out_view);
  close(out_view);
  return run;
}

// Raw in-memory float bytes. They are compared with rows_bytes' little-endian encoding, which
// matches on a little-endian host.
std::vector<uint8_t> table_bytes(const VectorTable& table) {
  std::vector<uint8_t> out(table.values.size() * sizeof(float));
  std::memcpy(out.data(), table.values.data(), out.size());
  return out;
}

std::vector<uint8_t> rows_bytes(const graph_test::Prepared& p) {
  std::vector<uint8_t> out;
  for (const auto& row : p.rows) {
    for (float v : row) graph_test::put_f32(out, v);
  }
  return out;
}

// Checks the count, the whole output file, the table bit for bit against the model's rows, and
// that both descriptors are closed.
void expect_matches_model(const std::vector<Record>& records) {
  const graph_test::Prepared want = graph_test::reference_prepare(records);
  const PrepareRun run = run_prepare(graph_test::input_file(records));
  ASSERT_TRUE(run.result.ok()) << describe_error(run.result.error());
  EXPECT_EQ(run.result.value().count, records.size());
  EXPECT_EQ(run.output, graph_test::output_file(want));
  EXPECT_EQ(table_bytes(run.result.value()), rows_bytes(want));
  EXPECT_TRUE(run.input_closed);
  EXPECT_TRUE(run.output_closed);
}

TEST(PrepareVectors, MatchesModelBitForBitOnRandomFiles) {
  std::mt19937 rng(graph_test::test_seed());
  for (size_t n : {2u, 7u, 9u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<Record> records = graph_test::random_records(rng, n);
    // A zero scale gives an all-zero vector, which after centring is the negated mean.
    records[0].scale = 0.0f;   // a vector of zeros before centring
    records[1].scale = -3.5f;  // negative scales are allowed
    expect_matches_model(records);
  }
}

// With n = 1, each mean component is the value divided by 1, so centring gives zeros and the zero
// norm leaves them at zero. The mean starts at offset 16, after the header.
TEST(PrepareVectors, SingleVectorBecomesZeroRowAndIsTheMean) {
  std::mt19937 rng(graph_test::test_seed());
  const std::vector<Record> records = graph_test::random_records(rng, 1);
  const PrepareRun run = run_prepare(graph_test::input_file(records));
  ASSERT_TRUE(run.result.ok());
  for (size_t j = 0; j < DIMENSION; ++j) {
    float mean;
    std::memcpy(&mean, run.output.data() + 16 + 4 * j, 4);
    // q is exact in float, so the float product is the exact product rounded once, the same as the
    // model's double product cast to float.
    EXPECT_EQ(mean, static_cast<float>(records[0].q[j]) * records[0].scale);
  }
  for (float v : run.result.value().values) {
    EXPECT_EQ(v, 0.0f);
  }
  expect_matches_model(records);
}

// Each half-value summed twice gives back the value, so the mean equals both vectors and both rows
// become zero.
TEST(PrepareVectors, VectorEqualToTheMeanBecomesZeroRow) {
  std::mt19937 rng(graph_test::test_seed());
  std::vector<Record> records = graph_test::random_records(rng, 2);
  records[1] = records[0];  // the mean of two equal vectors is each of them
  const PrepareRun run = run_prepare(graph_test::input_file(records));
  ASSERT_TRUE(run.result.ok());
  for (float v : run.result.value().values) EXPECT_EQ(v, 0.0f);
}

// 127 × 3e38 overflows to +inf and the -max scale gives -inf. Where both meet in the mean the
// component is NaN, which then spreads through the norm.
TEST(PrepareVectors, OverflowingScalesGiveInfinitiesAndNaNsAsComputed) {
  std::mt19937 rng(graph_test::test_seed());
  std::vector<Record> records = graph_test::random_records(rng, 5);
  records[2].scale = 3.0e38f;  // 127 * 3e38 is beyond the f32 range
  records[3].scale = -std::numeric_limits<float>::max();
  const PrepareRun run = run_prepare(graph_test::input_file(records));
  ASSERT_TRUE(run.result.ok());
  bool saw_nan = false;
  for (float v : run.result.value().values) saw_nan |= std::isnan(v);
  EXPECT_TRUE(saw_nan);
  expect_matches_model(records);
}

// The output holds 100 extra 0xAB bytes. They must survive, so prepare_vectors writes from offset
// 0 without truncating.
TEST(PrepareVectors, LeavesBytesAfterTheOutputInPlace) {
  std::mt19937 rng(graph_test::test_seed());
  const std::vector<Record> records = graph_test::random_records(rng, 3);
  const std::vector<uint8_t> expected =
      graph_test::output_file(graph_test::reference_prepare(records));
  std::vector<uint8_t> before(expected.size() + 100, 0xAB);
  const PrepareRun run = run_prepare(graph_test::input_file(records), before);
  ASSERT_TRUE(run.result.ok());
  ASSERT_EQ(run.output.size(), before.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.output.begin()));
  EXPECT_EQ(std::vector<uint8_t>(run.output.begin() + expected.size(), run.output.end()),
            std::vector<uint8_t>(100, 0xAB));
}

// Mostly zero records, each with one component set. The output is 16 header bytes, 1024 mean bytes
// and 1024 per row.
TEST(PrepareVectors, AcceptsTheLargestVectorCount) {
  std::vector<Record> records(MAX_VECTORS);
  for (size_t i = 0; i < records.size(); ++i) records[i].q[i % 256] = static_cast<int8_t>(i % 97);
  const PrepareRun run = run_prepare(graph_test::input_file(records));
  ASSERT_TRUE(run.result.ok()) << describe_error(run.result.error());
  EXPECT_EQ(run.output.size(), 16 + 1024 + 1024 * size_t{MAX_VECTORS});
}

TEST(PrepareVectors, RefusesBadInputAndLeavesOutputUntouched) {
  std::mt19937 rng(graph_test::test_seed());
  const std::vector<Record> one = graph_test::random_records(rng, 1);
  const std::vector<uint8_t> good = graph_test::input_file(one);
  auto with_scale = [&](float scale) {
    std::vector<Record> r = one;
    r[0].scale = scale;
    return graph_test::input_file(r);
  };
  auto prefix = [&](size_t bytes) {
    return std::vector<uint8_t>(good.begin(), good.begin() + bytes);
  };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // A file of many reads' length: a record split between two reads, and faults far into it.
  const std::vector<Record> hundred = graph_test::random_records(rng, 100);
  const std::vector<uint8_t> long_file = graph_test::input_file(hundred);
  auto long_prefix = [&](size_t bytes) {
    return std::vector<uint8_t>(long_file.begin(), long_file.begin() + bytes);
  };
  // Sets one record's scale, then cuts the file to keep_bytes.
  auto long_with_scale = [&](size_t i, float scale, size_t keep_bytes) {
    std::vector<Record> r = hundred;
    r[i].scale = scale;
    std::vector<uint8_t> file = graph_test::input_file(r);
    file.resize(keep_bytes);
    return file;
  };
  std::vector<uint8_t> long_longer = long_file;
  long_longer.push_back(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::error_code protocol = protocol_error();
  const std::error_code eof = unexpected_eof();
  // The cases pin the error order. A wrong magic alone is a protocol error while a correct one
  // alone is EOF, so the magic is judged before more is read. A NaN scale in record 70 beats the
  // cut in record 90, since 16 + 260·90 + 100 lies 100 bytes into record 90.
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    std::error_code want;
  } kCases[] = {
      {"wrong magic alone", {'L', 'G', 'N', '1'}, protocol},
      {"magic alone", prefix(4), eof},
      {"empty", {}, eof},
      {"version 2", graph_test::input_file(one, 0x3156474C, 2), protocol},
      {"version 0", graph_test::input_file(one, 0x3156474C, 0), protocol},
      {"count 0", graph_test::input_file_with_count({}, 0), protocol},
      {"count 100001", graph_test::input_file_with_count({}, 100001), protocol},
      {"dimension 255", graph_test::input_file(one, 0x3156474C, 1, 255), protocol},
      {"dimension 257", graph_test::input_file(one, 0x3156474C, 1, 257), protocol},
      {"header cut in dimension", prefix(14), eof},
      {"record cut short", prefix(good.size() - 1), eof},
      {"no records", prefix(16), eof},
      {"byte after the last record", longer, protocol},
      {"scale NaN", with_scale(std::numeric_limits<float>::quiet_NaN()), protocol},
      {"scale +inf", with_scale(std::numeric_limits<float>::infinity()), protocol},
      {"scale -inf", with_scale(-std::numeric_limits<float>::infinity()), protocol},
      {"long file cut after whole reads", long_prefix(16384), eof},
      {"long file cut in record 90", long_prefix(16 + 260 * 90 + 100), eof},
      {"long file, scale NaN in record 70, cut in record 90",
       long_with_scale(70, nan, 16 + 260 * 90 + 100), protocol},
      {"long file, scale NaN in the last record",
       long_with_scale(99, nan, long_file.size()), protocol},
      {"long file, byte after the last record", long_longer, protocol},
  };
  // Each failure must leave these four bytes exactly as they were.
  const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PrepareRun run = run_prepare(c.input, before);
    EXPECT_EQ(run.result.error(), c.want) << describe_error(run.result.error());
    EXPECT_EQ(run.output, before);
    EXPECT_TRUE(run.input_closed);
    EXPECT_TRUE(run.output_closed);
  }
}

// lseek on a pipe fails with ESPIPE. That error is returned, and both descriptors are closed
// anyway.
TEST(PrepareVectors, SeekFailureClosesBothDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int out = graph_test::memory_file({});
  Result<VectorTable> r = prepare_vectors(pipe_fds[0], out);
  EXPECT_EQ(r.error(), os_error(ESPIPE));
  EXPECT_FALSE(graph_test::is_open(pipe_fds[0]));
  EXPECT_FALSE(graph_test::is_open(out));
  // The write end was never given to prepare_vectors, so the test closes it.
  close(pipe_fds[1]);

  // The output is a pipe: the input seek succeeded, the output one fails.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int in = graph_test::memory_file({});
  r = prepare_vectors(in, pipe_fds[1]);
  EXPECT_EQ(r.error(), os_error(ESPIPE));
  EXPECT_FALSE(graph_test::is_open(in));
  EXPECT_FALSE(graph_test::is_open(pipe_fds[1]));
  close(pipe_fds[0]);
}

TEST(PrepareVectors, WriteFailureIsTheSystemError) {
  std::mt19937 rng(graph_test::test_seed());
  const int in =
      graph_test::memory_file(graph_test::input_file(graph_test::random_records(rng, 3)));
  // Every write to /dev/full fails with ENOSPC, which must come back unchanged as the error.
  const int out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const Result<VectorTable> r = prepare_vectors(in, out);
  EXPECT_EQ(r.error(), os_error(ENOSPC));
  EXPECT_FALSE(graph_test::is_open(out));
  EXPECT_FALSE(graph_test::is_open(in));
}

// The expected strings are the error lines without the "Error: " prefix and newline. 9, 32, 29 and
// 2 are the Linux errno values of EBADF, EPIPE, ESPIPE and ENOENT.
TEST(DescribeError, ShowsEachKindAsTheErrorLineDoes) {
  const struct {
    std::error_code ec;
    const char* want;
  } kCases[] = {
      {protocol_error(), "Custom { kind: InvalidData, error: \"invalid graph protocol\" }"},
      {unexpected_eof(), "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }"},
      {lorquin::WriteErrc::kWriteZero,
       "Error { kind: WriteZero, message: \"failed to write whole buffer\" }"},
      {os_error(EBADF), "Os { code: 9, kind: Other, message: \"Bad file descriptor\" }"},
      {os_error(EPIPE), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"},
      {os_error(ESPIPE), "Os { code: 29, kind: NotSeekable, message: \"Illegal seek\" }"},
      {os_error(ENOENT), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
  };
  for (const auto& c : kCases) EXPECT_EQ(describe_error(c.ec), c.want);
}

}  // namespace
}  // namespace graph
