// Phase 2 of lorquin-graph: `GraphFrame` requests on standard input, replies on standard output,
// and the `GraphState` they read and change. One thread; one request at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "fd_io.h"
#include "graph_error.h"
#include "scoring.h"
#include "vectors.h"

namespace graph {

inline constexpr uint32_t MAX_PAYLOAD = 400016;
inline constexpr uint32_t MAX_TOP_K = 64;
inline constexpr size_t kFrameHeaderBytes = 12;

enum FrameKind : uint32_t { kReady = 0, kConfigure = 1, kQuery = 2 };

struct GraphState {
  VectorTable vectors;              // the unit vectors of phase 1; never changed
  std::vector<uint32_t> selection;  // vector indices; entry i is selection position i
  uint32_t top_k = 5;
  double min_score = 0.5;
  SelectionScorer scorer;  // the selected rows as the scoring kernel reads them
};

struct Neighbour {
  uint32_t position;
  float score;
};

// The best neighbours offered so far: at most top_k, by descending score, equal scores in the
// order offered.
class NeighbourList {
 public:
  explicit NeighbourList(uint32_t top_k) : top_k_(top_k) {}  // Requires: 1 <= top_k <= 64.
  void offer(Neighbour candidate);
  // Offers scoring at most this are dropped: the last score once the list is full, else -inf.
  float floor() const;
  std::span<const Neighbour> entries() const { return {entries_.data(), size_}; }

 private:
  uint32_t top_k_;
  size_t size_ = 0;
  std::array<Neighbour, MAX_TOP_K + 1> entries_;
};

// A payload in 4-byte words, so that scores are written in place as floats and sent as bytes.
// The words start out unset (no zero-fill of a reply about to be overwritten): the handler
// writes every word it sends.
class Payload {
 public:
  explicit Payload(size_t words = 0)
      : words_(std::make_unique_for_overwrite<float[]>(words)), size_(words) {}
  float* floats() { return words_.get(); }
  void put_u32(size_t word, uint32_t value);
  // Keeps the first `words` words. Requires: words <= the current size.
  void truncate_words(size_t words) { size_ = words; }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(words_.get()), size_ * 4};
  }

 private:
  std::unique_ptr<float[]> words_;
  size_t size_;
};

// Applies a configure payload; the reply is empty. protocol_error() leaves state unchanged.
Result<Payload> handle_configure(GraphState& state, std::span<const uint8_t> payload);

// Answers a query payload: the scores, their count of neighbours, then the neighbours.
// Requires: payload.size() == 4.
Result<Payload> handle_query(const GraphState& state, std::span<const uint8_t> payload);

// Writes one frame after whatever out holds buffered, all of it at once (flushed).
[[nodiscard]] std::error_code write_frame(FdWriter& out, uint32_t kind, uint32_t request_id,
                                          std::span<const uint8_t> payload);

// Sends the ready frame, then answers requests until input ends between frames (no error) or the
// first failure (returned).
[[nodiscard]] std::error_code serve_requests(GraphState& state, FdReader& in, FdWriter& out);

}  // namespace graph
