// Similarity scores between unit vectors: `dot_product`, which defines a score, and the scorer
// that runs one query row against every selected row, with a vector kernel chosen from the
// CPU's features that gives the same bits as dot_product. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vectors.h"
#include "zeroed_array.h"

namespace graph {

// The score of two rows of DIMENSION components: the products in double, summed in groups of
// four consecutive components, the 64 group sums added in order to +0.0, rounded to f32.
float dot_product(const float* x, const float* y);

enum class ScoreKernel {
  kScalar,  // dot_product row by row, straight from the vector table
  kAvx2,    // four rows per 256-bit vector over an interleaved copy of the selected rows
  kAvx512,  // eight rows per 512-bit vector over an interleaved copy of the selected rows
};

// Whether this CPU runs the kernel, and the fastest kernel it runs.
bool kernel_supported(ScoreKernel kernel);
ScoreKernel best_kernel();

// Scores a query row against the selected rows. Holds, for a vector kernel, its own copy of the
// selected rows (1 KiB per entry), built by assign().
class SelectionScorer {
 public:
  // Requires: kernel_supported(kernel).
  explicit SelectionScorer(ScoreKernel kernel = best_kernel()) : kernel_(kernel) {}

  ScoreKernel kernel() const { return kernel_; }

  // Replaces the selected rows. Requires: every index below vectors.count.
  void assign(const VectorTable& vectors, std::span<const uint32_t> selection);

  // Writes the score of query against each selected row to out[0 .. selection.size()).
  // Requires: vectors and selection are those of the last assign().
  void score(const VectorTable& vectors, std::span<const uint32_t> selection, const float* query,
             float* out) const;

 private:
  ScoreKernel kernel_;
  ZeroedArray<float> blocks_;
  size_t block_count_ = 0;
};

}  // namespace graph
