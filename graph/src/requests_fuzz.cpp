// Fuzz target: phase 2 of lorquin-graph, the request frames on standard input, over a fixed set
// of unit vectors (random ones, two equal rows and a zero row). The replies written and the
// outcome must be a plain model's: frames taken apart as the protocol describes them, every
// configure checked in full before it changes anything, every query answered by the model's
// scoring. The same must come out with read and write buffers of any size.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "fd_io.h"
#include "graph_error.h"
#include "reference.h"
#include "serve.h"

namespace {

using Rows = std::vector<std::vector<float>>;

const Rows& unit_rows() {
  static const Rows rows = [] {
    std::mt19937 rng(20261213);
    std::vector<graph_test::Record> records = graph_test::random_records(rng, 9);
    records.push_back(records[3]);      // an equal row: equal scores
    records.push_back(graph_test::Record{});  // all zero
    for (auto& q : records.back().q) q = 0;
    return graph_test::reference_prepare(records).rows;
  }();
  return rows;
}

// The state as phase 1 leaves it: one table for every run (mapping it anew each time would
// cost more than the requests), its selection and settings reset to the start values.
graph::GraphState& fresh_state() {
  static graph::GraphState state = [] {
    const Rows& rows = unit_rows();
    graph::GraphState s;
    s.vectors = graph::VectorTable::zeros(static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy(rows[i].begin(), rows[i].end(), s.vectors.row(i));
    }
    return s;
  }();
  const graph::GraphState start;
  state.selection.clear();
  state.top_k = start.top_k;
  state.min_score = start.min_score;
  state.scorer.assign(state.vectors, {});
  return state;
}

struct Outcome {
  std::error_code error;
  std::vector<std::uint8_t> written;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The protocol as a plain loop over the whole input.
Outcome model(std::span<const std::uint8_t> input) {
  const Rows& rows = unit_rows();
  Outcome o;
  std::vector<std::uint8_t> ready;
  graph_test::put_u32(ready, 1);
  graph_test::put_u32(ready, static_cast<std::uint32_t>(rows.size()));
  graph_test::put_u32(ready, 256);
  o.written = graph_test::frame(0, 0, ready);

  std::vector<std::uint32_t> selection;
  std::uint32_t top_k = 5;
  double min_score = 0.5;
  std::size_t at = 0;
  for (;;) {
    if (at == input.size()) return o;
    if (input.size() - at < 4) return {graph::unexpected_eof(), o.written};
    const std::uint32_t len = graph_test::get_u32(input, at);
    if (len > 400016) return {graph::protocol_error(), o.written};
    if (input.size() - at < 12) return {graph::unexpected_eof(), o.written};
    const std::uint32_t kind = graph_test::get_u32(input, at + 4);
    const std::uint32_t id = graph_test::get_u32(input, at + 8);
    if (input.size() - at - 12 < len) return {graph::unexpected_eof(), o.written};
    const std::span<const std::uint8_t> payload = input.subspan(at + 12, len);
    at += 12 + std::size_t{len};

    std::vector<std::uint8_t> reply;
    if (kind == 1) {
      if (len < 12 || len % 4 != 0) return {graph::protocol_error(), o.written};
      const std::uint32_t k = graph_test::get_u32(payload, 0);
      double threshold;
      std::memcpy(&threshold, payload.data() + 4, 8);
      if (k < 1 || k > 64 || !std::isfinite(threshold)) return {graph::protocol_error(), o.written};
      std::vector<std::uint32_t> indices;
      for (std::size_t i = 12; i < len; i += 4) {
        indices.push_back(graph_test::get_u32(payload, i));
        if (indices.back() >= rows.size()) return {graph::protocol_error(), o.written};
      }
      selection = indices;
      top_k = k;
      min_score = threshold;
    } else if (kind == 2 && len == 4) {
      const std::uint32_t position = graph_test::get_u32(payload, 0);
      if (position >= selection.size()) return {graph::protocol_error(), o.written};
      reply = graph_test::reply_bytes(
          graph_test::reference_query(rows, selection, top_k, min_score, position));
    } else {
      return {graph::protocol_error(), o.written};
    }
    const std::vector<std::uint8_t> frame = graph_test::frame(kind, id, reply);
    o.written.insert(o.written.end(), frame.begin(), frame.end());
  }
}

Outcome serve(const std::vector<std::uint8_t>& input, std::size_t read_buffer,
              std::size_t write_buffer) {
  graph::GraphState& state = fresh_state();
  const int in_fd = graph_test::memory_file(input);
  const int out_fd = graph_test::memory_file({});
  graph::FdReader in(in_fd, read_buffer);
  graph::FdWriter out(out_fd, write_buffer);
  // The program seeks nothing in phase 2: its input is read from the start.
  if (lseek(in_fd, 0, SEEK_SET) != 0) std::abort();
  Outcome o;
  o.error = graph::serve_requests(state, in, out);
  o.written = graph_test::file_content(out_fd);
  close(in_fd);
  close(out_fd);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  const Outcome want = model(input);
  FUZZ_CHECK(serve(input, graph::kIoBufferBytes, graph::kIoBufferBytes) == want);
  // Buffers of a few bytes: every field and frame crosses refills and flushes.
  const std::size_t small = 1 + (size > 0 ? data[size - 1] % 13 : 0);
  FUZZ_CHECK(serve(input, small, small + 3) == want);
  return 0;
}
