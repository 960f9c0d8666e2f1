// Phase 1 of lorquin-graph: reading, checking, centring, scaling and writing the vectors.
// Every step rounds at fixed points, so the output has the same bits on every build and CPU;
// built with -ffp-contract=off.
#include "vectors.h"

#include <errno.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "fd_io.h"

namespace graph {
namespace {

float record_scale(const uint8_t* record) {
  float scale;
  std::memcpy(&scale, record + DIMENSION, sizeof scale);
  return scale;
}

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

  // The records stay as read (a quarter of the table's size) until the output is written: the
  // mean needs every vector first, and dequantising a record again just before its row is centred
  // gives the same f32 values, so each row of the table is written once, while it is in cache,
  // instead of once when read and again when centred.
  // Plain heap memory, not zero-filled: every byte is read into before it is used.
  const std::unique_ptr<uint8_t[]> records =
      std::make_unique_for_overwrite<uint8_t[]>(size_t{n} * kRecordBytes);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* record = records.get() + size_t{i} * kRecordBytes;
    if (std::error_code ec = in.read_exact({record, kRecordBytes})) return ec;
    if (!std::isfinite(static_cast<double>(record_scale(record)))) return protocol_error();
    accumulate_record(record, n_double, mean.data());
  }

  // The file must end right after the last record.
  uint8_t extra;
  Result<size_t> got = in.read_some({&extra, 1});
  if (!got.ok()) return got.error();
  if (got.value() != 0) return protocol_error();

  // All input is read and tested: the output may start. The rows follow the mean in the file as
  // they lie in the table, so the output goes out in whole buffers of kIoBufferBytes at buffer-
  // aligned file offsets, each straight from the table (the first one completes the buffered
  // header and mean), without a copy. Rows are dequantised, centred and scaled in batches just
  // before they are written, while they are still in cache; the result is the same as centring
  // all rows first.
  const uint32_t header[4] = {kOutputMagic, PROTOCOL_VERSION, n, DIMENSION};
  if (std::error_code ec = out.write_all(as_bytes(header, sizeof header))) return ec;
  if (std::error_code ec = out.write_all(as_bytes(mean.data(), sizeof mean))) return ec;
  constexpr size_t kRowBytes = DIMENSION * sizeof(float);
  constexpr size_t kBatchRows = 32;
  const std::span<const uint8_t> rows = as_bytes(table.row(0), size_t{n} * kRowBytes);
  size_t written = 0;  // bytes of rows handed to the writer
  size_t centred = 0;  // rows centred and scaled
  size_t piece = kIoBufferBytes - sizeof header - sizeof mean;
  while (written < rows.size()) {
    const size_t end = std::min(rows.size(), written + piece);
    while (centred * kRowBytes < end) {
      const size_t batch = std::min<size_t>(kBatchRows, n - centred);
      for (size_t i = centred; i < centred + batch; ++i) {
        dequantise_record(records.get() + i * kRecordBytes, table.row(i));
      }
      centre_and_scale_rows(table.row(centred), batch, mean.data());
      centred += batch;
    }
    const std::span<const uint8_t> pieces[] = {rows.subspan(written, end - written)};
    if (std::error_code ec = out.flush_with(pieces)) return ec;
    written = end;
    piece = kIoBufferBytes;
  }
  if (std::error_code ec = out.flush()) return ec;
  return table;
}

// Rows centred together: 16 for the transposing sums below, or 8 whose separate sums overlap in
// the pipeline.
constexpr size_t kTransposedRows = 16;
constexpr size_t kRowsPerPass = 8;

// Transposes an 8 x 8 block of floats held as eight rows.
__attribute__((target("avx2,fma"))) inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The sums of squares of 16 rows, each in component order from +0.0, one row per double lane.
// A squared f32 is exact in double, so the fused multiply-add rounds as the separate square and
// sum would.
__attribute__((target("avx2,fma"))) void transposed_sums_of_squares(const float* rows,
                                                                    double* sums) {
  __m256d total[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                      _mm256_setzero_pd()};
  for (size_t j = 0; j < DIMENSION; j += 8) {
    for (size_t half = 0; half < 2; ++half) {
      __m256 block[8];
      for (size_t r = 0; r < 8; ++r) {
        block[r] = _mm256_loadu_ps(rows + (8 * half + r) * DIMENSION + j);
      }
      transpose8(block);  // block[k]: component j + k of the eight rows
      for (size_t k = 0; k < 8; ++k) {
        const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(block[k]));
        const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(block[k], 1));
        total[2 * half] = _mm256_fmadd_pd(low, low, total[2 * half]);
        total[2 * half + 1] = _mm256_fmadd_pd(high, high, total[2 * half + 1]);
      }
    }
  }
  for (size_t q = 0; q < 4; ++q) _mm256_storeu_pd(sums + 4 * q, total[q]);
}

bool has_transposed_sums() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

template <size_t kRows>
[[gnu::always_inline]] inline void centre_and_scale_group(float* rows, const float* mean) {
  for (size_t r = 0; r < kRows; ++r) {
    float* row = rows + r * DIMENSION;
    for (size_t j = 0; j < DIMENSION; ++j) row[j] = row[j] - mean[j];
  }
  // One sum per row, each taken strictly in component order.
  double sums[kRows];
  if constexpr (kRows == kTransposedRows) {
    transposed_sums_of_squares(rows, sums);
  } else {
    for (size_t r = 0; r < kRows; ++r) sums[r] = +0.0;
    for (size_t j = 0; j < DIMENSION; ++j) {
      for (size_t r = 0; r < kRows; ++r) {
        const double d = rows[r * DIMENSION + j];
        sums[r] = sums[r] + d * d;
      }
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

namespace {

// An i8 times an f32 rounded once to f32 is the exactly rounded product.
inline float dequantised(const uint8_t* record, size_t j, float scale) {
  return static_cast<float>(static_cast<int8_t>(record[j])) * scale;
}

}  // namespace

GRAPH_VECTOR_CLONES void accumulate_record(const uint8_t* record, double count, float* mean) {
  const float scale = record_scale(record);
  for (size_t j = 0; j < DIMENSION; ++j) {
    const float v = dequantised(record, j, scale);
    mean[j] = static_cast<float>(static_cast<double>(mean[j]) + static_cast<double>(v) / count);
  }
}

GRAPH_VECTOR_CLONES void dequantise_record(const uint8_t* record, float* row) {
  const float scale = record_scale(record);
  for (size_t j = 0; j < DIMENSION; ++j) row[j] = dequantised(record, j, scale);
}

GRAPH_VECTOR_CLONES void centre_and_scale_rows(float* rows, size_t row_count, const float* mean) {
  size_t i = 0;
  if (has_transposed_sums()) {
    for (; i + kTransposedRows <= row_count; i += kTransposedRows) {
      centre_and_scale_group<kTransposedRows>(rows + i * DIMENSION, mean);
    }
  }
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
  Result<VectorTable> result = os_error(ENOMEM);
  try {
    result = read_compute_write(in, out);
  } catch (const std::bad_alloc&) {
    // No memory for the vector table: a failure like any other, closing the descriptors.
  }
  if (!result.ok()) (void)out.flush();  // whatever a failed write left buffered; errors ignored
  ::close(output_fd);
  ::close(input_fd);
  return result;
}

}  // namespace graph
