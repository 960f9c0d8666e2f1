// Scoring kernels. Each lane of a vector kernel performs exactly dot_product's operations in
// dot_product's order: the widened products are exact in double, so a fused multiply-add of one
// into a running group sum rounds the same as the separate product and sum. Built with
// -ffp-contract=off so that the compiler adds no contractions of its own.
#include "scoring.h"

#include <immintrin.h>

#include <cstring>

namespace graph {
namespace {

// Rows per block of the interleaved copy: one double lane of the kernel's vector each. A block
// holds its rows' components as [component][lane].
size_t lanes_of(ScoreKernel kernel) { return kernel == ScoreKernel::kAvx512 ? 8 : 4; }

// Both kernels read the blocks one after another, front to back, as a single forward stream that
// the hardware prefetcher follows on its own (measured on 100,000 rows: several blocks interleaved
// per pass, or software prefetches, made the loads wait longer).

__attribute__((target("avx2,fma"))) inline __m256d widened4(const float* four) {
  return _mm256_cvtps_pd(_mm_load_ps(four));
}

__attribute__((target("avx2,fma"))) void score_all_avx2(const float* blocks, size_t block_count,
                                                        size_t row_count, const double* query,
                                                        float* out) {
  constexpr size_t kLanes = 4;
  for (size_t b = 0; b < block_count; ++b) {
    const float* block = blocks + b * kLanes * DIMENSION;
    __m256d total = _mm256_setzero_pd();
    for (size_t j = 0; j < DIMENSION; j += 4) {
      const float* x = block + j * kLanes;
      __m256d group = _mm256_mul_pd(widened4(x), _mm256_broadcast_sd(query + j));
      group = _mm256_fmadd_pd(widened4(x + kLanes), _mm256_broadcast_sd(query + j + 1), group);
      group = _mm256_fmadd_pd(widened4(x + 2 * kLanes), _mm256_broadcast_sd(query + j + 2), group);
      group = _mm256_fmadd_pd(widened4(x + 3 * kLanes), _mm256_broadcast_sd(query + j + 3), group);
      total = _mm256_add_pd(total, group);
    }
    const __m128 scores = _mm256_cvtpd_ps(total);
    if ((b + 1) * kLanes <= row_count) {
      _mm_storeu_ps(out + b * kLanes, scores);
    } else {
      alignas(16) float lanes[kLanes];
      _mm_store_ps(lanes, scores);
      std::memcpy(out + b * kLanes, lanes, (row_count - b * kLanes) * sizeof(float));
    }
  }
}

// The conversions in their zero-masked form with every lane selected: the same instructions,
// without g++ 12's false report of an uninitialised source inside the unmasked intrinsics.
constexpr __mmask8 kAllLanes = 0xFF;

__attribute__((target("avx512f"))) inline __m512d widened8(const float* eight) {
  return _mm512_maskz_cvtps_pd(kAllLanes, _mm256_load_ps(eight));
}

__attribute__((target("avx512f"))) void score_all_avx512(const float* blocks, size_t block_count,
                                                         size_t row_count, const double* query,
                                                         float* out) {
  constexpr size_t kLanes = 8;
  for (size_t b = 0; b < block_count; ++b) {
    const float* block = blocks + b * kLanes * DIMENSION;
    __m512d total = _mm512_setzero_pd();
    for (size_t j = 0; j < DIMENSION; j += 4) {
      const float* x = block + j * kLanes;
      __m512d group = _mm512_mul_pd(widened8(x), _mm512_set1_pd(query[j]));
      group = _mm512_fmadd_pd(widened8(x + kLanes), _mm512_set1_pd(query[j + 1]), group);
      group = _mm512_fmadd_pd(widened8(x + 2 * kLanes), _mm512_set1_pd(query[j + 2]), group);
      group = _mm512_fmadd_pd(widened8(x + 3 * kLanes), _mm512_set1_pd(query[j + 3]), group);
      total = _mm512_add_pd(total, group);
    }
    const __m256 scores = _mm512_maskz_cvtpd_ps(kAllLanes, total);
    if ((b + 1) * kLanes <= row_count) {
      _mm256_storeu_ps(out + b * kLanes, scores);
    } else {
      alignas(32) float lanes[kLanes];
      _mm256_store_ps(lanes, scores);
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
    case ScoreKernel::kAvx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

ScoreKernel best_kernel() {
  for (ScoreKernel kernel : {ScoreKernel::kAvx512, ScoreKernel::kAvx2}) {
    if (kernel_supported(kernel)) return kernel;
  }
  return ScoreKernel::kScalar;
}

void SelectionScorer::assign(const VectorTable& vectors, std::span<const uint32_t> selection) {
  blocks_ = ZeroedArray<float>();
  block_count_ = 0;
  if (kernel_ == ScoreKernel::kScalar || selection.empty()) return;
  const size_t lanes = lanes_of(kernel_);
  const size_t block_floats = lanes * DIMENSION;
  const size_t block_count = (selection.size() + lanes - 1) / lanes;
  // Lanes past the last selected row stay zero; their scores are never reported.
  blocks_ = ZeroedArray<float>(block_count * block_floats);
  block_count_ = block_count;
  for (size_t i = 0; i < selection.size(); ++i) {
    const float* row = vectors.row(selection[i]);
    float* lane = blocks_.data() + (i / lanes) * block_floats + i % lanes;
    for (size_t j = 0; j < DIMENSION; ++j) lane[j * lanes] = row[j];
  }
}

void SelectionScorer::score(const VectorTable& vectors, std::span<const uint32_t> selection,
                            const float* query, float* out) const {
  if (kernel_ == ScoreKernel::kScalar) {
    for (size_t i = 0; i < selection.size(); ++i) {
      out[i] = dot_product(query, vectors.row(selection[i]));
    }
    return;
  }
  alignas(64) double q[DIMENSION];
  for (size_t j = 0; j < DIMENSION; ++j) q[j] = query[j];
  if (kernel_ == ScoreKernel::kAvx512) {
    score_all_avx512(blocks_.data(), block_count_, selection.size(), q, out);
  } else {
    score_all_avx2(blocks_.data(), block_count_, selection.size(), q, out);
  }
}

}  // namespace graph
