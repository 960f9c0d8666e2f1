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

// An i8 times an f32 rounded once to f32 is the exactly rounded product.
inline float dequantised(const uint8_t* record, size_t j, float scale) {
  return static_cast<float>(static_cast<int8_t>(record[j])) * scale;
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

// Rows are finished in a ring of this many rows, kRingBatchRows at a time: small enough to stay in
// the first-level cache, large enough that every output piece (kIoBufferBytes, parts of at most
// nine rows) is still whole in it when it is written.
constexpr size_t kRingRows = 32;
constexpr size_t kRingBatchRows = 16;
constexpr size_t kRowBytes = DIMENSION * sizeof(float);
static_assert(kIoBufferBytes + (kRingBatchRows + 1) * kRowBytes <= kRingRows * kRowBytes);

// Copies count floats (a multiple of 16, both ends 64-byte aligned) with stores that bypass the
// caches: the table is not read again in phase 1, and its rows are written out from the ring.
__attribute__((target("avx512f"))) void stream_floats_avx512(float* dst, const float* src,
                                                            size_t count) {
  for (size_t i = 0; i < count; i += 16) _mm512_stream_ps(dst + i, _mm512_load_ps(src + i));
}

void stream_floats_sse(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; i += 4) _mm_stream_ps(dst + i, _mm_load_ps(src + i));
}

void stream_floats(float* dst, const float* src, size_t count) {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512) {
    stream_floats_avx512(dst, src, count);
  } else {
    stream_floats_sse(dst, src, count);
  }
}

// Reads the n records into records (n * kRecordBytes bytes), testing each scale and adding each
// record into the mean as soon as the record is whole, in record order. The reads are those of
// the 8 KiB buffered reader, but whole buffers go straight into records instead of through it.
std::error_code read_records(FdReader& in, uint8_t* records, uint32_t n, float* mean) {
  const double n_double = n;
  const size_t total = size_t{n} * kRecordBytes;
  size_t got = 0;
  uint32_t done = 0;  // records tested and added into the mean
  while (got < total) {
    Result<size_t> r = in.read_some({records + got, std::min(total - got, kIoBufferBytes)});
    if (!r.ok()) return r.error();
    if (r.value() == 0) return unexpected_eof();
    got += r.value();
    for (; size_t{done + 1} * kRecordBytes <= got; ++done) {
      const uint8_t* record = records + size_t{done} * kRecordBytes;
      if (!std::isfinite(static_cast<double>(record_scale(record)))) return protocol_error();
      accumulate_record(record, n_double, mean);
    }
  }
  return {};
}

// Steps after the seeks: read and test everything, compute, write and flush.
Result<VectorTable> read_compute_write(FdReader& in, FdWriter& out) {
  Result<uint32_t> count = read_header(in);
  if (!count.ok()) return count.error();
  const uint32_t n = count.value();

  VectorTable table = VectorTable::zeros(n);
  std::array<float, DIMENSION> mean{};

  // The records are kept as read until the output is written, because the mean needs every
  // vector first. They lie at the end of the table's own memory: row i (1024 bytes from 1024 i)
  // ends at or before the start of record i + 1 (260 bytes each, after 764 n bytes), so rows
  // stored in order, each after its record was used, never overwrite a record still needed.
  uint8_t* const records =
      reinterpret_cast<uint8_t*>(table.row(0)) + size_t{n} * (kRowBytes - kRecordBytes);
  if (std::error_code ec = read_records(in, records, n, mean.data())) return ec;

  // The file must end right after the last record.
  uint8_t extra;
  Result<size_t> got = in.read_some({&extra, 1});
  if (!got.ok()) return got.error();
  if (got.value() != 0) return protocol_error();

  // All input is read and tested: the output may start. The rows follow the mean in the file; the
  // output goes out in whole buffers of kIoBufferBytes at buffer-aligned file offsets (the first
  // one completes the buffered header and mean). A batch of rows is dequantised, centred and
  // scaled in the ring and streamed into the table; the pieces of output it completes are written
  // straight from the ring (a piece that wraps around the ring's end as two parts).
  const uint32_t header[4] = {kOutputMagic, PROTOCOL_VERSION, n, DIMENSION};
  if (std::error_code ec = out.write_all(as_bytes(header, sizeof header))) return ec;
  if (std::error_code ec = out.write_all(as_bytes(mean.data(), sizeof mean))) return ec;
  alignas(64) float ring[kRingRows * DIMENSION];
  const std::span<const uint8_t> ring_bytes = as_bytes(ring, sizeof ring);
  const size_t row_bytes = size_t{n} * kRowBytes;
  size_t written = 0;   // bytes of rows written
  size_t finished = 0;  // rows finished
  size_t piece = kIoBufferBytes - sizeof header - sizeof mean;
  while (written < row_bytes) {
    const size_t end = std::min(row_bytes, written + piece);
    while (finished * kRowBytes < end) {
      const size_t batch = std::min<size_t>(kRingBatchRows, n - finished);
      float* rows = ring + (finished % kRingRows) * DIMENSION;
      finish_rows(records + finished * kRecordBytes, batch, mean.data(), rows);
      stream_floats(table.row(finished), rows, batch * DIMENSION);
      finished += batch;
    }
    const size_t offset = written % sizeof ring;
    const size_t first = std::min(end - written, sizeof ring - offset);
    const std::span<const uint8_t> pieces[] = {ring_bytes.subspan(offset, first),
                                               ring_bytes.subspan(0, end - written - first)};
    if (std::error_code ec = out.flush_with(pieces)) return ec;
    written = end;
    piece = kIoBufferBytes;
  }
  _mm_sfence();  // the streamed rows are ordered before whatever reads the table next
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

// Rows [0, kRows) from their records: dequantised (as accumulate_record does), centred on mean in
// f32, then scaled to unit length in double.
template <size_t kRows>
[[gnu::always_inline]] inline void finish_group(const uint8_t* records, const float* mean,
                                                float* rows) {
  for (size_t r = 0; r < kRows; ++r) {
    const uint8_t* record = records + r * kRecordBytes;
    const float scale = record_scale(record);
    float* row = rows + r * DIMENSION;
    for (size_t j = 0; j < DIMENSION; ++j) row[j] = dequantised(record, j, scale) - mean[j];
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

GRAPH_VECTOR_CLONES void accumulate_record(const uint8_t* record, double count, float* mean) {
  const float scale = record_scale(record);
  for (size_t j = 0; j < DIMENSION; ++j) {
    const float v = dequantised(record, j, scale);
    mean[j] = static_cast<float>(static_cast<double>(mean[j]) + static_cast<double>(v) / count);
  }
}

GRAPH_VECTOR_CLONES void finish_rows(const uint8_t* records, size_t row_count, const float* mean,
                                     float* rows) {
  size_t i = 0;
  if (has_transposed_sums()) {
    for (; i + kTransposedRows <= row_count; i += kTransposedRows) {
      finish_group<kTransposedRows>(records + i * kRecordBytes, mean, rows + i * DIMENSION);
    }
  }
  for (; i + kRowsPerPass <= row_count; i += kRowsPerPass) {
    finish_group<kRowsPerPass>(records + i * kRecordBytes, mean, rows + i * DIMENSION);
  }
  for (; i < row_count; ++i) {
    finish_group<1>(records + i * kRecordBytes, mean, rows + i * DIMENSION);
  }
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
