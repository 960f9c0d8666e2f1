// Phase 2: request handlers, the neighbour list and the request loop over memory files.
#include "serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "reference.h"

namespace graph {
namespace {

using graph_test::configure_payload;
using graph_test::query_payload;

// Copies a handler's reply into a vector so it can be compared with the model's byte vectors.
std::vector<uint8_t> bytes_of(const Payload& p) { return {p.bytes().begin(), p.bytes().end()}; }

// Converts the table into the row vectors that reference_query takes.
std::vector<std::vector<float>> rows_of(const VectorTable& table) {
  std::vector<std::vector<float>> rows;
  for (uint32_t i = 0; i < table.count; ++i)
    rows.emplace_back(table.row(i), table.row(i) + DIMENSION);
  return rows;
}

// Unit vectors prepared from random records, as phase 1 hands them over.
GraphState random_state(std::mt19937& rng, uint32_t n) {
  // Only the vectors are filled; selection, top_k and min_score keep GraphState's defaults until a
  // configure.
  const graph_test::Prepared p = graph_test::reference_prepare(graph_test::random_records(rng, n));
  GraphState state;
  state.vectors = VectorTable::zeros(n);
  for (uint32_t i = 0; i < n; ++i)
    std::copy(p.rows[i].begin(), p.rows[i].end(), state.vectors.row(i));
  return state;
}

// Rows that are zero but for their first two components.
GraphState planar_state(const std::vector<std::pair<float, float>>& rows) {
  // Only components 0 and 1 are set, and both fall in the first group of four, so a score reduces
  // to x0·y0 + x1·y1. For example, (1, 0) against (0.6, 0.8) scores 0.6f.
  GraphState state;
  state.vectors = VectorTable::zeros(static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    state.vectors.row(i)[0] = rows[i].first;
    state.vectors.row(i)[1] = rows[i].second;
  }
  return state;
}

// The ASSERT only returns from this helper, so the calling test keeps running after a failed
// configure.
void configure(GraphState& state, uint32_t k, double threshold, const std::vector<uint32_t>& sel) {
  const Result<Payload> r = handle_configure(state, configure_payload(k, threshold, sel));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().bytes().empty());
}

// Reads the reply layout: s four-byte scores, the count at 4·s, then 8-byte pairs whose position
// is at 4·s + 4 + 8k and score at 4·s + 8 + 8k. With s = 3 the count is at 12 and the first pair
// at 16 and 20.
std::vector<std::pair<uint32_t, float>> neighbours_of(const std::vector<uint8_t>& reply, size_t s) {
  std::vector<std::pair<uint32_t, float>> out;
  const uint32_t m = graph_test::get_u32(reply, 4 * s);
  for (uint32_t k = 0; k < m; ++k) {
    float score;
    std::memcpy(&score, reply.data() + 4 * s + 8 + 8 * k, 4);
    out.push_back({graph_test::get_u32(reply, 4 * s + 4 + 8 * k), score});
  }
  return out;
}

TEST(HandleQuery, MatchesModelOnRandomSelections) {
  std::mt19937 rng(graph_test::test_seed());
  GraphState state = random_state(rng, 50);
  const auto rows = rows_of(state.vectors);
  // The cases cover top_k 1 and 64, a -1e300 threshold that admits every score, 2.0 which unit
  // vectors should not reach, and selections longer than the 50 rows.
  const struct {
    uint32_t top_k;
    double threshold;
    size_t size;
  } kCases[] = {{1, 0.0, 40},     {5, -1e300, 37}, {64, -1e300, 120},
                {64, 0.05, 120}, {3, 2.0, 9},     {2, 0.0, 1001}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "top_k " << c.top_k << " threshold " << c.threshold);
    std::vector<uint32_t> selection(c.size);
    for (uint32_t& i : selection) i = rng() % state.vectors.count;  // repeats likely
    configure(state, c.top_k, c.threshold, selection);
    // Samples every seventh position; the 1001-entry case makes 143 queries.
    for (uint32_t p = 0; p < selection.size(); p += 7) {
      const Result<Payload> r = handle_query(state, query_payload(p));
      ASSERT_TRUE(r.ok());
      const graph_test::QueryAnswer want =
          graph_test::reference_query(rows, selection, c.top_k, c.threshold, p);
      ASSERT_EQ(bytes_of(r.value()), graph_test::reply_bytes(want)) << "position " << p;
    }
  }
}

TEST(HandleQuery, ThresholdIsComparedInDouble) {
  // Scores against row 0 are exactly the f32 values 0.7f and 0.1f.
  GraphState state = planar_state({{1.0f, 0.0f}, {0.7f, 0.0f}, {0.1f, 0.0f}});
  const struct {
    double threshold;
    std::vector<std::pair<uint32_t, float>> want;
  } kCases[] = {
      {0.7, {}},                      // 0.699999988 < 0.7
      {0.1, {{1, 0.7f}, {2, 0.1f}}},  // 0.100000001 >= 0.1
      {static_cast<double>(0.7f), {{1, 0.7f}}},
  };
  // Each configure replaces the previous one. The third threshold is exactly the double value of
  // 0.7f, so that score is equal and admitted by >=.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.threshold);
    configure(state, 64, c.threshold, {0, 1, 2});
    const Result<Payload> r = handle_query(state, query_payload(0));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(neighbours_of(bytes_of(r.value()), 3), c.want);
  }
}

// Position 2 holds row 0, and so does position 0, which scores 1 and stays a neighbour. The
// threshold -1.0 admits the zero scores, which keep offer order 1 then 3.
TEST(HandleQuery, OwnPositionIsExcludedButItsRepeatsAreNot) {
  GraphState state = planar_state({{1.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 0.0f}});
  configure(state, 64, -1.0, {0, 1, 0, 2});
  const Result<Payload> r = handle_query(state, query_payload(2));
  ASSERT_TRUE(r.ok());
  const std::vector<uint8_t> reply = bytes_of(r.value());
  float scores[4];
  std::memcpy(scores, reply.data(), sizeof scores);
  EXPECT_EQ(scores[2], 1.0f);  // its own score stands at its position
  EXPECT_EQ(scores[3], 0.0f);  // an all-zero row scores 0
  const std::vector<std::pair<uint32_t, float>> want = {{0, 1.0f}, {1, 0.0f}, {3, 0.0f}};
  EXPECT_EQ(neighbours_of(reply, 4), want);
}

// An empty selection is accepted by configure, but no position then exists to query. 0xFFFFFFFF is
// refused like any position past the end.
TEST(HandleQuery, RefusesPositionsOutsideTheSelection) {
  GraphState state = planar_state({{1.0f, 0.0f}});
  EXPECT_EQ(handle_query(state, query_payload(0)).error(), protocol_error());  // before configure
  configure(state, 1, 0.0, {});
  EXPECT_EQ(handle_query(state, query_payload(0)).error(), protocol_error());  // empty selection
  configure(state, 1, 0.0, {0, 0});
  EXPECT_TRUE(handle_query(state, query_payload(1)).ok());
  EXPECT_EQ(handle_query(state, query_payload(2)).error(), protocol_error());
  EXPECT_EQ(handle_query(state, query_payload(0xFFFFFFFF)).error(), protocol_error());
}

// Scores are offered at ascending positions. The list must end sorted by descending score, with
// ties in offer order and at most top_k entries.
TEST(NeighbourList, KeepsBestByScoreAndTiesByOfferOrder) {
  using N = std::vector<std::pair<uint32_t, float>>;
  const struct {
    const char* name;
    uint32_t top_k;
    std::vector<float> scores;  // offered at positions 0, 1, ...
    N want;
  } kCases[] = {
      {"ties keep the lower position", 2, {0.5f, 0.5f, 0.5f}, {{0, 0.5f}, {1, 0.5f}}},
      {"one slot keeps the first of a tie", 1, {0.2f, 0.9f, 0.9f}, {{1, 0.9f}}},
      {"negative zero ties with zero", 3, {0.0f, -0.0f, 0.0f}, {{0, 0.0f}, {1, -0.0f}, {2, 0.0f}}},
      {"better score goes before a tie", 3, {0.5f, 0.5f, 0.7f}, {{2, 0.7f}, {0, 0.5f}, {1, 0.5f}}},
      {"worse drops off the end", 2, {0.1f, 0.3f, 0.2f, 0.4f}, {{3, 0.4f}, {1, 0.3f}}},
      {"fewer than top_k", 64, {0.1f, 0.3f}, {{1, 0.3f}, {0, 0.1f}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NeighbourList list(c.top_k);
    for (uint32_t i = 0; i < c.scores.size(); ++i) list.offer({i, c.scores[i]});
    N got;
    for (const Neighbour& n : list.entries()) got.push_back({n.position, n.score});
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, c.want[k].first);
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared on its own. Score values
      // themselves are not compared here.
      EXPECT_EQ(std::signbit(got[k].second), std::signbit(c.want[k].second));
    }
  }
}

// The accepted configure of {1}, k 7 and 0.25 must survive every rejected payload. The cases are a
// payload below 12 bytes, index bytes not a multiple of four, k outside 1..64, a non-finite
// threshold, and an index equal to the row count of 2.
TEST(HandleConfigure, RefusesBadRequestsWithoutChangingState) {
  GraphState state = planar_state({{1.0f, 0.0f}, {0.0f, 1.0f}});
  configure(state, 7, 0.25, {1});
  // One byte past a whole index, so the index part is not a multiple of four.
  std::vector<uint8_t> odd = configure_payload(1, 0.0, {0});
  odd.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
  } kCases[] = {
      {"8 bytes", std::vector<uint8_t>(8, 0)},
      {"13 bytes", odd},
      {"k 0", configure_payload(0, 0.0, {0})},
      {"k 65", configure_payload(65, 0.0, {0})},
      {"threshold NaN", configure_payload(1, std::numeric_limits<double>::quiet_NaN(), {0})},
      {"threshold +inf", configure_payload(1, std::numeric_limits<double>::infinity(), {0})},
      {"threshold -inf", configure_payload(1, -std::numeric_limits<double>::infinity(), {0})},
      {"index n", configure_payload(1, 0.0, {0, 2})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle_configure(state, c.payload).error(), protocol_error());
    EXPECT_EQ(state.selection, std::vector<uint32_t>{1});
    EXPECT_EQ(state.top_k, 7u);
    EXPECT_EQ(state.min_score, 0.25);
  }
}

// Limits that must pass: k 64, a huge negative threshold, repeated indices and an empty selection.
// Each configure replaces all three fields.
TEST(HandleConfigure, AcceptsLimitsAndReplacesEverything) {
  GraphState state = planar_state({{1.0f, 0.0f}, {0.0f, 1.0f}});
  configure(state, 64, -1e300, {1, 0, 1});
  EXPECT_EQ(state.selection, (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(state.top_k, 64u);
  EXPECT_EQ(state.min_score, -1e300);
  configure(state, 1, 3.5, {});
  EXPECT_TRUE(state.selection.empty());
  EXPECT_EQ(state.top_k, 1u);
  EXPECT_EQ(state.min_score, 3.5);
}

// Runs serve_requests over memory files; returns the error and what was written.
struct Session {
  std::error_code ec;
  std::vector<uint8_t> output;
};

Session serve(GraphState& state, const std::vector<uint8_t>& input) {
  const int in_fd = graph_test::memory_file(input);
  // memory_file leaves the offset after the bytes, so the input is rewound for the reader to see
  // them from the start.
  lseek(in_fd, 0, SEEK_SET);
  const int out_fd = graph_test::memory_file({});
  FdReader in(in_fd);
  FdWriter out(out_fd);
  Session s;
  s.ec = serve_requests(state, in, out);
  // The output is read with pread from offset 0, after serve_requests returns and before the
  // descriptor is closed.
  s.output = graph_test::file_content(out_fd);
  close(in_fd);
  close(out_fd);
  return s;
}

// The frame serve_requests writes before reading any request: kind 0, id 0, then version 1, row
// count n and 256, 24 bytes in all.
std::vector<uint8_t> ready_frame(uint32_t n) {
  std::vector<uint8_t> payload;
  graph_test::put_u32(payload, 1);
  graph_test::put_u32(payload, n);
  graph_test::put_u32(payload, 256);
  return graph_test::frame(0, 0, payload);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each reply echoes its request's kind and id, including 0xFFFFFFFF. The configure reply has an
// empty payload.
TEST(ServeRequests, AnswersEachRequestWithItsKindAndId) {
  std::mt19937 rng(graph_test::test_seed());
  GraphState state = random_state(rng, 6);
  const auto rows = rows_of(state.vectors);
  const std::vector<uint32_t> selection = {5, 0, 3, 3};
  const auto answer = [&](uint32_t p) {
    return graph_test::reply_bytes(graph_test::reference_query(rows, selection, 2, -0.5, p));
  };
  const Session s = serve(state, concat({
                                     graph_test::frame(1, 0, configure_payload(2, -0.5, selection)),
                                     graph_test::frame(2, 0xFFFFFFFF, query_payload(3)),
                                     graph_test::frame(2, 7, query_payload(0)),
                                 }));
  EXPECT_FALSE(s.ec) << describe_error(s.ec);
  EXPECT_EQ(s.output, concat({ready_frame(6), graph_test::frame(1, 0, {}),
                              graph_test::frame(2, 0xFFFFFFFF, answer(3)),
                              graph_test::frame(2, 7, answer(0))}));
}

TEST(ServeRequests, AcceptsTheLargestConfigure) {
  GraphState state = planar_state({{1.0f, 0.0f}, {0.6f, 0.8f}});
  std::vector<uint32_t> indices(100001);
  // Alternating indices 0 and 1 make the payload exactly MAX_PAYLOAD. Position 100000 holds row 0,
  // which scores 1 against itself and 0.6 against row 1, so every other entry qualifies and top_k
  // caps the list at 64.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i % 2;
  const std::vector<uint8_t> payload = configure_payload(64, 0.0, indices);
  ASSERT_EQ(payload.size(), MAX_PAYLOAD);
  const Session s = serve(state, concat({graph_test::frame(1, 1, payload),
                                         graph_test::frame(2, 2, query_payload(100000))}));
  EXPECT_FALSE(s.ec) << describe_error(s.ec);
  EXPECT_EQ(state.selection.size(), 100001u);
  // The ready frame, the empty configure reply, then a query reply of 100001 scores.
  ASSERT_EQ(s.output.size(), 24 + 12 + 12 + 4 * 100001 + 4 + 8 * 64);
}

// After a good configure, a cut frame must end with unexpected_eof and a malformed one with
// protocol_error. Either way nothing more than the ready frame and the configure reply is written.
TEST(ServeRequests, EndsOnBadFramesAfterWhatWasAlreadySent) {
  GraphState state = planar_state({{1.0f, 0.0f}});
  const std::vector<uint8_t> ok_configure = graph_test::frame(1, 9, configure_payload(1, 0.0, {0}));
  std::vector<uint8_t> too_long;
  graph_test::put_u32(too_long, MAX_PAYLOAD + 1);  // nothing follows: kind is never read
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    std::error_code want;
  } kCases[] = {
      {"one byte of a frame", {0x04}, unexpected_eof()},
      {"three bytes of a frame", {0x04, 0, 0}, unexpected_eof()},
      {"header without payload", {4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, unexpected_eof()},
      {"payload over the limit", too_long, protocol_error()},
      {"kind 0", graph_test::frame(0, 1, {}), protocol_error()},
      {"kind 3", graph_test::frame(3, 1, query_payload(0)), protocol_error()},
      {"query of 5 bytes", graph_test::frame(2, 1, {0, 0, 0, 0, 0}), protocol_error()},
      {"query past the selection", graph_test::frame(2, 1, query_payload(1)), protocol_error()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from unconfigured state, so only the case's own configure applies.
    GraphState fresh = planar_state({{1.0f, 0.0f}});
    Session s = serve(fresh, concat({ok_configure, c.input}));
    EXPECT_EQ(s.ec, c.want) << describe_error(s.ec);
    EXPECT_EQ(s.output, concat({ready_frame(1), graph_test::frame(1, 9, {})}));
  }
  // Input ending at a frame boundary, here at once, ends the loop without error.
  const Session empty = serve(state, {});
  EXPECT_FALSE(empty.ec);
  EXPECT_EQ(empty.output, ready_frame(1));
}

}  // namespace
}  // namespace graph
