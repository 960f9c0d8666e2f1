// Scoring kernels. Each lane of the vector kernel performs exactly dot_product's operations in
// dot_product's order: the widened products are exact in double, so a fused multiply-add of one
// into a running group sum rounds the same as the separate product and sum. Built with
// -ffp-contract=off so that the compiler adds no contractions of its own.
#include "scoring.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace graph {
namespace {

constexpr size_t kLanes = 4;                         // rows per block
constexpr size_t kBlockFloats = kLanes * DIMENSION;  // block layout: [component][lane]
// How far ahead the kernel fetches: the hardware prefetcher alone leaves the loads waiting on
// memory (measured: 5 ms without, under 3 ms with, for 100,000 rows).
constexpr size_t kPrefetchFloats = 4 * kBlockFloats;

__attribute__((target("avx2,fma"))) inline __m256d widened(const float* four) {
  return _mm256_cvtps_pd(_mm_load_ps(four));
}

// The four-lane scores of kBlocks consecutive blocks; independent blocks keep several running
// totals in flight.
template <size_t kBlocks>
__attribute__((target("avx2,fma"))) inline void score_blocks_avx2(const float* blocks,
                                                                  const double* query, float* out) {
  __m256d total[kBlocks];
  for (size_t b = 0; b < kBlocks; ++b) total[b] = _mm256_setzero_pd();
  for (size_t j = 0; j < DIMENSION; j += 4) {
    const __m256d q0 = _mm256_broadcast_sd(query + j);
    const __m256d q1 = _mm256_broadcast_sd(query + j + 1);
    const __m256d q2 = _mm256_broadcast_sd(query + j + 2);
    const __m256d q3 = _mm256_broadcast_sd(query + j + 3);
    for (size_t b = 0; b < kBlocks; ++b) {
      const float* x = blocks + b * kBlockFloats + j * kLanes;
      // This step reads one 64-byte line of the block.
      _mm_prefetch(reinterpret_cast<const char*>(x + kPrefetchFloats), _MM_HINT_T0);
      __m256d group = _mm256_mul_pd(widened(x), q0);
      group = _mm256_fmadd_pd(widened(x + kLanes), q1, group);
      group = _mm256_fmadd_pd(widened(x + 2 * kLanes), q2, group);
      group = _mm256_fmadd_pd(widened(x + 3 * kLanes), q3, group);
      total[b] = _mm256_add_pd(total[b], group);
    }
  }
  for (size_t b = 0; b < kBlocks; ++b) _mm_storeu_ps(out + b * kLanes, _mm256_cvtpd_ps(total[b]));
}

__attribute__((target("avx2,fma"))) void score_all_avx2(const float* blocks, size_t block_count,
                                                        size_t row_count, const float* query,
                                                        float* out) {
  alignas(32) double q[DIMENSION];
  for (size_t j = 0; j < DIMENSION; ++j) q[j] = query[j];
  constexpr size_t kBlocksPerPass = 2;
  size_t b = 0;
  for (; b + kBlocksPerPass <= block_count && (b + kBlocksPerPass) * kLanes <= row_count;
       b += kBlocksPerPass) {
    score_blocks_avx2<kBlocksPerPass>(blocks + b * kBlockFloats, q, out + b * kLanes);
  }
  for (; b < block_count; ++b) {
    alignas(16) float lanes[kLanes];
    score_blocks_avx2<1>(blocks + b * kBlockFloats, q, lanes);
    const size_t rows = std::min(kLanes, row_count - b * kLanes);
    std::memcpy(out + b * kLanes, lanes, rows * sizeof(float));
  }
}

}  // namespace

float dot_product(const float* x, const float* y) {
  double total = +0.0;
  for (size_t j = 0; j < DIMENSION; j += 4) {
    const double p0 = static_cast<double>(x[j]) * static_cast<double>(y[j]);
    const double p1 = static_cast<double>(x[j + 1]) * static_cast<double>(y[j + 1]);
    const double p2 = static_cast<double>(x[j + 2]) * static_cast<double>(y[j + 2]);
    const double p3 = static_cast<double>(x[j + 3]) * static_cast<double>(y[j + 3]);
    total = total + (((p0 + p1) + p2) + p3);
  }
  return static_cast<float>(total);
}

bool kernel_supported(ScoreKernel kernel) {
  switch (kernel) {
    case ScoreKernel::kScalar:
      return true;
    case ScoreKernel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return false;
}

ScoreKernel best_kernel() {
  return kernel_supported(ScoreKernel::kAvx2) ? ScoreKernel::kAvx2 : ScoreKernel::kScalar;
}

void SelectionScorer::assign(const VectorTable& vectors, std::span<const uint32_t> selection) {
  blocks_ = ZeroedArray<float>();
  block_count_ = 0;
  if (kernel_ == ScoreKernel::kScalar || selection.empty()) return;
  const size_t block_count = (selection.size() + kLanes - 1) / kLanes;
  // Lanes past the last selected row stay zero; their scores are never reported.
  blocks_ = ZeroedArray<float>(block_count * kBlockFloats);
  block_count_ = block_count;
  for (size_t i = 0; i < selection.size(); ++i) {
    const float* row = vectors.row(selection[i]);
    float* lane = blocks_.data() + (i / kLanes) * kBlockFloats + i % kLanes;
    for (size_t j = 0; j < DIMENSION; ++j) lane[j * kLanes] = row[j];
  }
}

void SelectionScorer::score(const VectorTable& vectors, std::span<const uint32_t> selection,
                            const float* query, float* out) const {
  if (kernel_ == ScoreKernel::kAvx2) {
    score_all_avx2(blocks_.data(), block_count_, selection.size(), query, out);
    return;
  }
  for (size_t i = 0; i < selection.size(); ++i)
    out[i] = dot_product(query, vectors.row(selection[i]));
}

}  // namespace graph
