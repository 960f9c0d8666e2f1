// Scoring kernels. Each lane of the vector kernel performs exactly dot_product's operations in
// dot_product's order: the widened products are exact in double, so a fused multiply-add of one
// into a running group sum rounds the same as the separate product and sum. Built with
// -ffp-contract=off so that the compiler adds no contractions of its own.
#include "scoring.h"

#include <immintrin.h>

#include <cstring>

namespace graph {
namespace {

constexpr size_t kLanes = 4;                         // rows per block
constexpr size_t kBlockFloats = kLanes * DIMENSION;  // block layout: [component][lane]

__attribute__((target("avx2,fma"))) inline __m256d widened(const float* four) {
  return _mm256_cvtps_pd(_mm_load_ps(four));
}

// The four-lane scores of one block. The blocks are read one after another, front to back, as a
// single forward stream that the hardware prefetcher follows on its own (measured on 100,000
// rows: several blocks interleaved per pass, or software prefetches, made the loads wait longer).
__attribute__((target("avx2,fma"))) inline __m256d score_block_avx2(const float* block,
                                                                   const double* query) {
  __m256d total = _mm256_setzero_pd();
  for (size_t j = 0; j < DIMENSION; j += 4) {
    const float* x = block + j * kLanes;
    __m256d group = _mm256_mul_pd(widened(x), _mm256_broadcast_sd(query + j));
    group = _mm256_fmadd_pd(widened(x + kLanes), _mm256_broadcast_sd(query + j + 1), group);
    group = _mm256_fmadd_pd(widened(x + 2 * kLanes), _mm256_broadcast_sd(query + j + 2), group);
    group = _mm256_fmadd_pd(widened(x + 3 * kLanes), _mm256_broadcast_sd(query + j + 3), group);
    total = _mm256_add_pd(total, group);
  }
  return total;
}

__attribute__((target("avx2,fma"))) void score_all_avx2(const float* blocks, size_t block_count,
                                                        size_t row_count, const float* query,
                                                        float* out) {
  alignas(32) double q[DIMENSION];
  for (size_t j = 0; j < DIMENSION; ++j) q[j] = query[j];
  for (size_t b = 0; b < block_count; ++b) {
    const __m128 scores = _mm256_cvtpd_ps(score_block_avx2(blocks + b * kBlockFloats, q));
    if ((b + 1) * kLanes <= row_count) {
      _mm_storeu_ps(out + b * kLanes, scores);
    } else {
      alignas(16) float lanes[kLanes];
      _mm_store_ps(lanes, scores);
      std::memcpy(out + b * kLanes, lanes, (row_count - b * kLanes) * sizeof(float));
    }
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
