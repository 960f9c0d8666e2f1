// The tests' own model of lorquin-graph, kept deliberately plain.
#include "reference.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lorquin/write_all.h"

namespace graph_test {

// Appends the least significant byte first, so the output is little-endian on any host: 0x01020304
// becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the IEEE bit pattern instead of converting the value, so negative zero, infinities and
// NaN payloads reach the bytes unchanged.
void put_f32(std::vector<uint8_t>& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(out, bits);
}

// Same as put_f32 but over all eight bytes of the double's bit pattern, lowest byte first.
void put_f64(std::vector<uint8_t>& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Inverse of put_u32: starts at the byte at offset + 3 and shifts each lower byte in, so the byte
// at offset ends up least significant. The caller must leave at least four bytes after offset.
uint32_t get_u32(std::span<const uint8_t> in, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[offset + static_cast<size_t>(i)];
  return v;
}

// Each record becomes its 256 quantised bytes followed by its scale, 260 bytes per record,
// whatever the header says.
static std::vector<uint8_t> records_after_header(std::vector<uint8_t> out,
                                                 const std::vector<Record>& records) {
  for (const Record& r : records) {
    for (int8_t q : r.q) out.push_back(static_cast<uint8_t>(q));
    put_f32(out, r.scale);
  }
  return out;
}

// The count field always equals records.size() here; dimension only changes the header field, so
// "dimension 255" still carries 256-byte vectors.
std::vector<uint8_t> input_file(const std::vector<Record>& records, uint32_t magic,
                                uint32_t version, uint32_t dimension) {
  std::vector<uint8_t> out;
  put_u32(out, magic);
  put_u32(out, version);
  put_u32(out, static_cast<uint32_t>(records.size()));
  put_u32(out, dimension);
  return records_after_header(std::move(out), records);
}

// Lets the header claim a count unrelated to the records that follow, e.g. count 0 or 100001 with
// no records at all.
std::vector<uint8_t> input_file_with_count(const std::vector<Record>& records, uint32_t count) {
  std::vector<uint8_t> out;
  put_u32(out, 0x3156474C);
  put_u32(out, 1);
  put_u32(out, count);
  put_u32(out, 256);
  return records_after_header(std::move(out), records);
}

// Two passes. The first dequantises every component and builds the mean; the second centres each
// row on that mean and scales it to unit length in double.
Prepared reference_prepare(const std::vector<Record>& records) {
  Prepared p;
  p.mean.assign(kDim, 0.0f);
  const double n = static_cast<double>(records.size());
  for (const Record& r : records) {
    std::vector<float> row(kDim);
    for (size_t j = 0; j < kDim; ++j) {
      // The exact product rounded once to single precision.
      row[j] = static_cast<float>(static_cast<double>(r.q[j]) * static_cast<double>(r.scale));
      // Each value is divided by n before it is added, and the sum is rounded to float after every
      // row. A bit-exact match therefore depends on the same per-row division and the same row
      // order.
      const double quotient = static_cast<double>(row[j]) / n;
      p.mean[j] = static_cast<float>(static_cast<double>(p.mean[j]) + quotient);
    }
    p.rows.push_back(row);
  }
  for (std::vector<float>& row : p.rows) {
    double s = 0.0;
    for (size_t j = 0; j < kDim; ++j) {
      // Float minus float, so the centred value is rounded to single precision before it is
      // squared in double.
      row[j] -= p.mean[j];
      s += static_cast<double>(row[j]) * static_cast<double>(row[j]);
    }
    // A row equal to the mean has s == 0 and is divided by 1, staying all zeros instead of
    // becoming 0/0 NaN. A NaN or infinite s goes through sqrt and spreads to the row.
    const double norm = (s == 0.0) ? 1.0 : std::sqrt(s);
    // Each component is divided in double and rounded once to float.
    for (float& v : row) v = static_cast<float>(static_cast<double>(v) / norm);
  }
  return p;
}

// Layout: the four bytes "LGN1", version 1, row count, 256, then 256 mean floats and each row's
// 256 floats, so 16 + 1024 + 1024·n bytes.
std::vector<uint8_t> output_file(const Prepared& prepared) {
  std::vector<uint8_t> out;
  for (char c : std::string("LGN1")) out.push_back(static_cast<uint8_t>(c));
  put_u32(out, 1);
  put_u32(out, static_cast<uint32_t>(prepared.rows.size()));
  put_u32(out, 256);
  for (float v : prepared.mean) put_f32(out, v);
  for (const auto& row : prepared.rows) {
    for (float v : row) put_f32(out, v);
  }
  return out;
}

// Sums in 64 groups of four consecutive products, each group added left to right, then the groups
// in order, rounding to float once at the end. The grouping decides the rounding.
float reference_score(const std::vector<float>& x, const std::vector<float>& y) {
  double products[kDim];
  // A product of two floats is exact in double (24 + 24 significant bits fit in 53), so only the
  // additions round.
  for (size_t j = 0; j < kDim; ++j) products[j] = static_cast<double>(x[j]) * y[j];
  double groups[kDim / 4];
  for (size_t k = 0; k < kDim / 4; ++k) {
    groups[k] = products[4 * k];
    for (size_t t = 1; t < 4; ++t) groups[k] += products[4 * k + t];
  }
  double total = 0.0;
  for (double g : groups) total += g;
  return static_cast<float>(total);
}

// Scores every selection entry against the row at selection[position], the query's own entry
// included. Neighbours are reported by selection position, not by table index.
QueryAnswer reference_query(const std::vector<std::vector<float>>& rows,
                            const std::vector<uint32_t>& selection, uint32_t top_k,
                            double min_score, uint32_t position) {
  QueryAnswer a;
  for (uint32_t idx : selection)
    a.scores.push_back(reference_score(rows[selection[position]], rows[idx]));
  std::vector<std::pair<uint32_t, float>> qualifying;
  for (uint32_t i = 0; i < selection.size(); ++i) {
    // Leaves out only the query's own position, not other positions holding the same row. The
    // comparison is in double, so the score 0.7f (0.699999988) fails a threshold of 0.7.
    if (i != position && static_cast<double>(a.scores[i]) >= min_score) {
      qualifying.push_back({i, a.scores[i]});
    }
  }
  // A stable sort on descending score keeps equal scores, including 0.0 and -0.0, in ascending
  // position order.
  std::stable_sort(qualifying.begin(), qualifying.end(),
                   [](const auto& l, const auto& r) { return l.second > r.second; });
  if (qualifying.size() > top_k) qualifying.resize(top_k);
  a.neighbours = qualifying;
  return a;
}

// Layout: every score in selection order, then the neighbour count, then position/score pairs.
// Three scores and two neighbours give 12 + 4 + 16 = 32 bytes.
std::vector<uint8_t> reply_bytes(const QueryAnswer& answer) {
  std::vector<uint8_t> out;
  for (float s : answer.scores) put_f32(out, s);
  put_u32(out, static_cast<uint32_t>(answer.neighbours.size()));
  for (const auto& [pos, score] : answer.neighbours) {
    put_u32(out, pos);
    put_f32(out, score);
  }
  return out;
}

// Quantised values cover the whole int8 range; scales are drawn from [-0.05, 0.05).
std::vector<Record> random_records(std::mt19937& rng, size_t count) {
  std::uniform_int_distribution<int> q(-128, 127);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  std::vector<Record> records(count);
  for (Record& r : records) {
    for (int8_t& c : r.q) c = static_cast<int8_t>(q(rng));
    r.scale = scale(rng);
  }
  return records;
}

// A 12-byte header (payload length, kind, request id), then the payload.
std::vector<uint8_t> frame(uint32_t kind, uint32_t request_id,
                           const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out, kind);
  put_u32(out, request_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Encodes 12 + 4·indices bytes; 100001 indices give 400016.
std::vector<uint8_t> configure_payload(uint32_t k, double threshold,
                                       const std::vector<uint32_t>& indices) {
  std::vector<uint8_t> out;
  put_u32(out, k);
  put_f64(out, threshold);
  for (uint32_t i : indices) put_u32(out, i);
  return out;
}

std::vector<uint8_t> query_payload(uint32_t position) {
  std::vector<uint8_t> out;
  put_u32(out, position);
  return out;
}

// Aborts on any create or write failure, so a test never runs on a partial file. The offset is
// left at the end of the written bytes.
int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("graph-test", MFD_CLOEXEC);
  if (fd < 0 || lorquin::write_all(fd, bytes)) std::abort();
  return fd;
}

// pread neither uses nor moves the descriptor's offset, so reading starts at 0 however the file
// was written. The loop ends at the first zero or negative return and keeps what was read before
// it.
std::vector<uint8_t> file_content(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    off += n;
  }
  return out;
}

// F_GETFD returns -1 only when fd is not an open descriptor.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The static lambda runs once per process, so every test in a run shares one seed and it is
// printed once. A non-numeric variable parses as 0; clock ticks are cut to 32 bits.
uint32_t test_seed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("LORQUIN_TEST_SEED");
    const uint32_t s =
        env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10))
            : static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("random seed: %u (set LORQUIN_TEST_SEED to repeat)\n", s);
    return s;
  }();
  return seed;
}

}  // namespace graph_test
