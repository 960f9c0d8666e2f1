// Phase 1 of lorquin-graph: reading, checking, centring, scaling and writing the vectors.
// Every step rounds exactly as the file format documents; built with -ffp-contract=off.
#include "vectors.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "fd_io.h"

namespace graph {
namespace {

// Reads one u32 header field exactly.
Result<uint32_t> read_u32(FdReader& in) {
  uint8_t bytes[4];
  if (std::error_code ec = in.read_exact(bytes)) return ec;
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::span<const uint8_t> as_bytes(const void* data, size_t size) {
  return {static_cast<const uint8_t*>(data), size};
}

// Reads and tests the header; returns the vector count.
Result<uint32_t> read_header(FdReader& in) {
  // Each field is tested before the next one is read.
  const struct {
    uint32_t min;
    uint32_t max;
  } kFields[] = {
      {kInputMagic, kInputMagic},
      {PROTOCOL_VERSION, PROTOCOL_VERSION},
      {1, MAX_VECTORS},
      {DIMENSION, DIMENSION},
  };
  uint32_t count = 0;
  for (size_t f = 0; f < std::size(kFields); ++f) {
    Result<uint32_t> field = read_u32(in);
    if (!field.ok()) return field;
    if (field.value() < kFields[f].min || field.value() > kFields[f].max) return protocol_error();
    if (f == 2) count = field.value();
  }
  return count;
}

// Steps after the seeks: read and test everything, compute, write and flush.
Result<VectorTable> read_compute_write(FdReader& in, FdWriter& out) {
  Result<uint32_t> count = read_header(in);
  if (!count.ok()) return count.error();
  const uint32_t n = count.value();

  VectorTable table = VectorTable::zeros(n);
  std::array<float, DIMENSION> mean{};
  const double n_double = n;

  std::array<uint8_t, kRecordBytes> record;
  for (uint32_t i = 0; i < n; ++i) {
    if (std::error_code ec = in.read_exact(record)) return ec;
    float scale;
    std::memcpy(&scale, record.data() + DIMENSION, sizeof scale);
    if (!std::isfinite(static_cast<double>(scale))) return protocol_error();
    accumulate_record(record.data(), n_double, table.row(i), mean.data());
  }

  // The file must end right after the last record.
  uint8_t extra;
  Result<size_t> got = in.read_some({&extra, 1});
  if (!got.ok()) return got.error();
  if (got.value() != 0) return protocol_error();

  // All input is read and tested: the output may start. Rows are centred in batches just before
  // they are written, while they are still in cache; the result is the same as centring all
  // rows first.
  const uint32_t header[4] = {kOutputMagic, PROTOCOL_VERSION, n, DIMENSION};
  if (std::error_code ec = out.write_all(as_bytes(header, sizeof header))) return ec;
  if (std::error_code ec = out.write_all(as_bytes(mean.data(), sizeof mean))) return ec;
  constexpr size_t kBatchRows = 32;
  for (size_t first = 0; first < n; first += kBatchRows) {
    const size_t rows = std::min<size_t>(kBatchRows, n - first);
    centre_and_scale_rows(table.row(first), rows, mean.data());
    for (size_t i = first; i < first + rows; ++i) {
      if (std::error_code ec = out.write_all(as_bytes(table.row(i), DIMENSION * sizeof(float)))) {
        return ec;
      }
    }
  }
  if (std::error_code ec = out.flush()) return ec;
  return table;
}

// Rows centred together, so that their independent sums of squares overlap in the pipeline.
constexpr size_t kRowsPerPass = 8;

template <size_t kRows>
[[gnu::always_inline]] inline void centre_and_scale_group(float* rows, const float* mean) {
  for (size_t r = 0; r < kRows; ++r) {
    float* row = rows + r * DIMENSION;
    for (size_t j = 0; j < DIMENSION; ++j) row[j] = row[j] - mean[j];
  }
  // One sum per row, each taken strictly in component order.
  double sums[kRows];
  for (size_t r = 0; r < kRows; ++r) sums[r] = +0.0;
  for (size_t j = 0; j < DIMENSION; ++j) {
    for (size_t r = 0; r < kRows; ++r) {
      const double d = rows[r * DIMENSION + j];
      sums[r] = sums[r] + d * d;
    }
  }
  for (size_t r = 0; r < kRows; ++r) {
    const double norm = sums[r] == 0.0 ? 1.0 : std::sqrt(sums[r]);
    float* row = rows + r * DIMENSION;
    for (size_t j = 0; j < DIMENSION; ++j) {
      row[j] = static_cast<float>(static_cast<double>(row[j]) / norm);
    }
  }
}

// The per-component arithmetic is the same in every lane, so compilers may run it in vector
// registers; each clone is built for wider registers and picked at load time from the CPU.
#define GRAPH_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

}  // namespace

GRAPH_VECTOR_CLONES void accumulate_record(const uint8_t* record, double count, float* row,
                                           float* mean) {
  float scale;
  std::memcpy(&scale, record + DIMENSION, sizeof scale);
  for (size_t j = 0; j < DIMENSION; ++j) {
    // An i8 times an f32 rounded once to f32 is the exactly rounded product.
    const float v = static_cast<float>(static_cast<int8_t>(record[j])) * scale;
    row[j] = v;
    mean[j] = static_cast<float>(static_cast<double>(mean[j]) + static_cast<double>(v) / count);
  }
}

GRAPH_VECTOR_CLONES void centre_and_scale_rows(float* rows, size_t row_count, const float* mean) {
  size_t i = 0;
  for (; i + kRowsPerPass <= row_count; i += kRowsPerPass) {
    centre_and_scale_group<kRowsPerPass>(rows + i * DIMENSION, mean);
  }
  for (; i < row_count; ++i) centre_and_scale_group<1>(rows + i * DIMENSION, mean);
}

Result<VectorTable> prepare_vectors(int input_fd, int output_fd) {
  if (::lseek(input_fd, 0, SEEK_SET) < 0 || ::lseek(output_fd, 0, SEEK_SET) < 0) {
    const int seek_errno = errno;
    ::close(output_fd);
    ::close(input_fd);
    return os_error(seek_errno);
  }
  FdReader in(input_fd);
  FdWriter out(output_fd);
  Result<VectorTable> result = read_compute_write(in, out);
  if (!result.ok()) (void)out.flush();  // whatever a failed write left buffered; errors ignored
  ::close(output_fd);
  ::close(input_fd);
  return result;
}

}  // namespace graph
