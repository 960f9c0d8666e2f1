// A plain model of lorquin-graph's files and arithmetic, written apart from the program's code
// so the tests can check the program against it, plus builders of input files and frames.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace graph_test {

inline constexpr size_t kDim = 256;

struct Record {
  std::array<int8_t, kDim> q{};
  float scale = 1.0f;
};

// "LGV1" file bytes: the header with the given fields, then the records.
std::vector<uint8_t> input_file(const std::vector<Record>& records, uint32_t magic = 0x3156474C,
                                uint32_t version = 1, uint32_t dimension = 256);
std::vector<uint8_t> input_file_with_count(const std::vector<Record>& records, uint32_t count);

struct Prepared {
  std::vector<float> mean;               // 256
  std::vector<std::vector<float>> rows;  // n rows of 256
};
Prepared reference_prepare(const std::vector<Record>& records);

// The expected "LGN1" bytes for prepared vectors.
std::vector<uint8_t> output_file(const Prepared& prepared);

float reference_score(const std::vector<float>& x, const std::vector<float>& y);

struct QueryAnswer {
  std::vector<float> scores;
  std::vector<std::pair<uint32_t, float>> neighbours;
};
QueryAnswer reference_query(const std::vector<std::vector<float>>& rows,
                            const std::vector<uint32_t>& selection, uint32_t top_k,
                            double min_score, uint32_t position);

// Query reply payload bytes for an answer.
std::vector<uint8_t> reply_bytes(const QueryAnswer& answer);

std::vector<Record> random_records(std::mt19937& rng, size_t count);

// Little-endian builders.
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_f32(std::vector<uint8_t>& out, float v);
void put_f64(std::vector<uint8_t>& out, double v);
uint32_t get_u32(std::span<const uint8_t> in, size_t offset);

// A request frame: payload_len, kind, request_id, payload.
std::vector<uint8_t> frame(uint32_t kind, uint32_t request_id, const std::vector<uint8_t>& payload);
std::vector<uint8_t> configure_payload(uint32_t k, double threshold,
                                       const std::vector<uint32_t>& indices);
std::vector<uint8_t> query_payload(uint32_t position);

// A memory file holding bytes, positioned at its end (the code under test seeks to 0).
int memory_file(const std::vector<uint8_t>& bytes);
// The whole content of a file descriptor, read with pread from offset 0.
std::vector<uint8_t> file_content(int fd);
// Whether fd is open in this process.
bool is_open(int fd);

// Seed for random tests: LORQUIN_TEST_SEED when set, otherwise from the clock; printed.
uint32_t test_seed();

inline const std::string kProtocolLine =
    "Error: Custom { kind: InvalidData, error: \"invalid graph protocol\" }\n";
inline const std::string kEofLine =
    "Error: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }\n";

}  // namespace graph_test
