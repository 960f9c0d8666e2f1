// Request loop and request handlers of lorquin-graph.
#include "serve.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace graph {
namespace {

uint32_t load_u32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

void NeighbourList::offer(Neighbour candidate) {
  if (size_ == top_k_ && entries_[size_ - 1].score >= candidate.score) return;
  // Directly after the last entry whose score is at least the candidate's.
  size_t at = size_;
  while (at > 0 && !(entries_[at - 1].score >= candidate.score)) --at;
  for (size_t k = size_; k > at; --k) entries_[k] = entries_[k - 1];
  entries_[at] = candidate;
  if (size_ < top_k_) ++size_;
}

float NeighbourList::floor() const {
  return size_ == top_k_ ? entries_[size_ - 1].score : -std::numeric_limits<float>::infinity();
}

void Payload::put_u32(size_t word, uint32_t value) {
  std::memcpy(&words_[word], &value, sizeof value);
}

Result<Payload> handle_configure(GraphState& state, std::span<const uint8_t> payload) {
  if (payload.size() < 12 || payload.size() % 4 != 0) return protocol_error();
  const uint32_t k = load_u32(payload, 0);
  if (k < 1 || k > MAX_TOP_K) return protocol_error();
  double threshold;
  std::memcpy(&threshold, payload.data() + 4, sizeof threshold);
  if (!std::isfinite(threshold)) return protocol_error();
  const size_t index_count = (payload.size() - 12) / 4;
  for (size_t i = 0; i < index_count; ++i) {
    if (load_u32(payload, 12 + 4 * i) >= state.vectors.count) return protocol_error();
  }

  // The old copy goes first, so that two never coexist.
  state.selection.clear();
  state.selection.shrink_to_fit();
  state.scorer.assign(state.vectors, {});
  state.selection.resize(index_count);
  if (index_count > 0) std::memcpy(state.selection.data(), payload.data() + 12, index_count * 4);
  state.top_k = k;
  state.min_score = threshold;
  state.scorer.assign(state.vectors, state.selection);
  return Payload();
}

Result<Payload> handle_query(const GraphState& state, std::span<const uint8_t> payload) {
  const uint32_t p = load_u32(payload, 0);
  const size_t s = state.selection.size();
  if (p >= s) return protocol_error();
  const float* query = state.vectors.row(state.selection[p]);

  Payload reply(s + 1 + 2 * size_t{state.top_k});
  float* scores = reply.floats();
  state.scorer.score(state.vectors, state.selection, query, scores);

  NeighbourList neighbours(state.top_k);
  float floor = neighbours.floor();
  // Once the list is full almost no score passes its floor, so the scores are first tested
  // against it in runs of kRun, four at a time; only a run holding a score above the floor is
  // looked at position by position. A NaN score passes neither test (the comparisons are ordered).
  constexpr size_t kRun = 16;
  for (size_t start = 0; start < s; start += kRun) {
    const size_t end = std::min(s, start + kRun);
    if (end - start == kRun) {
      const __m128 f = _mm_set1_ps(floor);
      const __m128 above =
          _mm_or_ps(_mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(scores + start), f),
                              _mm_cmpgt_ps(_mm_loadu_ps(scores + start + 4), f)),
                    _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(scores + start + 8), f),
                              _mm_cmpgt_ps(_mm_loadu_ps(scores + start + 12), f)));
      if (_mm_movemask_ps(above) == 0) continue;
    }
    for (size_t i = start; i < end; ++i) {
      // All three tests at once: about half the scores pass the threshold at random. The floor
      // only skips offers that offer() would drop.
      const float score = scores[i];
      const bool wanted =
          (static_cast<double>(score) >= state.min_score) & (score > floor) & (i != p);
      if (wanted) {
        neighbours.offer({static_cast<uint32_t>(i), score});
        floor = neighbours.floor();
      }
    }
  }
  const std::span<const Neighbour> list = neighbours.entries();
  reply.put_u32(s, static_cast<uint32_t>(list.size()));
  for (size_t k = 0; k < list.size(); ++k) {
    reply.put_u32(s + 1 + 2 * k, list[k].position);
    reply.floats()[s + 2 + 2 * k] = list[k].score;
  }
  reply.truncate_words(s + 1 + 2 * list.size());
  return reply;
}

std::error_code write_frame(FdWriter& out, uint32_t kind, uint32_t request_id,
                            std::span<const uint8_t> payload) {
  const uint32_t header[3] = {static_cast<uint32_t>(payload.size()), kind, request_id};
  // One gathered write of header and payload: a large reply is neither copied into the buffer
  // nor split into a separate write of its header.
  const std::span<const uint8_t> pieces[] = {
      {reinterpret_cast<const uint8_t*>(header), sizeof header}, payload};
  return out.flush_with(pieces);
}

std::error_code serve_requests(GraphState& state, FdReader& in, FdWriter& out) {
  const uint32_t ready[3] = {PROTOCOL_VERSION, state.vectors.count, DIMENSION};
  if (std::error_code ec =
          write_frame(out, kReady, 0, {reinterpret_cast<const uint8_t*>(ready), sizeof ready})) {
    return ec;
  }
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t header[kFrameHeaderBytes];
    Result<size_t> first = in.read_some({header, 1});
    if (!first.ok()) return first.error();
    if (first.value() == 0) return {};
    if (std::error_code ec = in.read_exact({header + 1, 3})) return ec;
    const uint32_t payload_len = load_u32(header, 0);
    if (payload_len > MAX_PAYLOAD) return protocol_error();
    if (std::error_code ec = in.read_exact({header + 4, 8})) return ec;
    const uint32_t kind = load_u32(header, 4);
    const uint32_t request_id = load_u32(header, 8);
    payload.resize(payload_len);
    if (std::error_code ec = in.read_exact(payload)) return ec;

    Result<Payload> reply = protocol_error();
    if (kind == kConfigure) {
      reply = handle_configure(state, payload);
    } else if (kind == kQuery && payload_len == 4) {
      reply = handle_query(state, payload);
    }
    if (!reply.ok()) return reply.error();
    if (std::error_code ec = write_frame(out, kind, request_id, reply.value().bytes())) return ec;
  }
}

}  // namespace graph
