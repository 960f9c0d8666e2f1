// Phase 1 of lorquin-graph: the "LGV1" input file (quantised vectors) in, the "LGN1" output file
// (mean and centred unit vectors) out, and the arithmetic between them. One thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "graph_error.h"
#include "zeroed_array.h"

namespace graph {

static_assert(std::endian::native == std::endian::little,
              "the file formats and frames are little-endian and copied as they are in memory");

inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint32_t DIMENSION = 256;
inline constexpr uint32_t MAX_VECTORS = 100000;

inline constexpr uint32_t kInputMagic = 0x3156474C;   // the bytes "LGV1" read as a u32
inline constexpr uint32_t kOutputMagic = 0x314E474C;  // the bytes "LGN1"
inline constexpr size_t kHeaderBytes = 16;
inline constexpr size_t kRecordBytes = DIMENSION + 4;  // 256 i8 components, then the f32 scale

// n rows of DIMENSION f32 values, row-major.
struct VectorTable {
  uint32_t count = 0;
  ZeroedArray<float> values;

  // count rows of zeros.
  static VectorTable zeros(uint32_t count) {
    return {count, ZeroedArray<float>(size_t{count} * DIMENSION)};
  }

  float* row(size_t i) { return values.data() + i * DIMENSION; }
  const float* row(size_t i) const { return values.data() + i * DIMENSION; }
};

// Dequantises one record (each component q * scale in f32) and adds each component / count into
// mean, component by component in double, rounding the mean to f32 again.
void accumulate_record(const uint8_t* record, double count, float* mean);

// Rows [0, row_count) of rows from the records of the same vectors (kRecordBytes apart): each
// component dequantised as accumulate_record does, centred on mean in f32, and each row scaled to
// unit length in double (a row whose centred squared length is 0 stays all zero).
void finish_rows(const uint8_t* records, size_t row_count, const float* mean, float* rows);

// Reads "LGV1" from input_fd, writes "LGN1" to output_fd (neither truncated nor written before
// the whole input passed its tests), closes output_fd then input_fd on every path and returns
// the unit vectors. Errors: protocol_error(), unexpected_eof() or a system error (ENOMEM when
// the table cannot be allocated).
Result<VectorTable> prepare_vectors(int input_fd, int output_fd);

}  // namespace graph
