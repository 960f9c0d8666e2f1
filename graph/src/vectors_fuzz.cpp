// Fuzz target: phase 1 of lorquin-graph on an "LGV1" file made of the input bytes. Its verdict
// must be the one a plain reading of the format gives (the first field or record that is short
// is an unexpected end, the first field out of range, non-finite scale or byte after the last
// record a protocol error); on failure nothing is written, on success the "LGN1" file and the
// unit vectors are the model's, bit for bit; both descriptors are closed either way.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "graph_error.h"
#include "reference.h"
#include "vectors.h"

namespace {

struct Verdict {
  std::error_code error;                  // none: the file is good
  std::vector<graph_test::Record> records;
};

// The format read field by field and record by record, as its description puts it.
Verdict read_plainly(std::span<const std::uint8_t> file) {
  Verdict v;
  const std::uint32_t kMin[] = {0x3156474C, 1, 1, 256};
  const std::uint32_t kMax[] = {0x3156474C, 1, 100000, 256};
  std::uint32_t count = 0;
  for (std::size_t f = 0; f < 4; ++f) {
    if (file.size() < 4 * (f + 1)) return {graph::unexpected_eof(), {}};
    const std::uint32_t field = graph_test::get_u32(file, 4 * f);
    if (field < kMin[f] || field > kMax[f]) return {graph::protocol_error(), {}};
    if (f == 2) count = field;
  }
  std::size_t at = 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (file.size() - at < 260) return {graph::unexpected_eof(), {}};
    graph_test::Record r;
    std::memcpy(r.q.data(), file.data() + at, 256);
    std::memcpy(&r.scale, file.data() + at + 256, 4);
    if (!std::isfinite(r.scale)) return {graph::protocol_error(), {}};
    v.records.push_back(r);
    at += 260;
  }
  if (at != file.size()) return {graph::protocol_error(), {}};
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  const Verdict want = read_plainly(file);

  const int in = graph_test::memory_file(file);
  const int out = graph_test::memory_file({});
  const int out_view = dup(out);
  const graph::Result<graph::VectorTable> got = graph::prepare_vectors(in, out);
  const std::vector<std::uint8_t> written = graph_test::file_content(out_view);
  close(out_view);
  FUZZ_CHECK(!graph_test::is_open(in) && !graph_test::is_open(out));

  if (want.error) {
    FUZZ_CHECK(!got.ok() && got.error() == want.error);
    FUZZ_CHECK(written.empty());
    return 0;
  }
  FUZZ_CHECK(got.ok());
  const graph_test::Prepared model = graph_test::reference_prepare(want.records);
  FUZZ_CHECK(written == graph_test::output_file(model));
  const graph::VectorTable& table = got.value();
  FUZZ_CHECK(table.count == want.records.size());
  for (std::size_t i = 0; i < table.count; ++i) {
    FUZZ_CHECK(std::memcmp(table.row(i), model.rows[i].data(), graph::DIMENSION * sizeof(float)) == 0);
  }
  return 0;
}
