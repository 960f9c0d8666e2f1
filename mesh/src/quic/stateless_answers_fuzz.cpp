// Fuzz target: the record of stateless answers. The input is a capacity, a lifetime, then
// operations of two bytes each (remember or look up one of 16 ids, and how far time moves on
// first). After every step the record must agree with a plain list model: an answer is found
// from when it was remembered until its lifetime has passed, unless it was pushed out as the
// oldest when the record was full and another answer came; the first answer for an id holds; the
// record never holds more than its capacity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quic/initial.h"

namespace {

struct Remembered {
  std::string dcid;
  std::vector<std::uint8_t> answer;
  ngtcp2_tstamp since = 0;
};

class Model {
 public:
  Model(std::size_t capacity, ngtcp2_duration lifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  void add(const std::string& dcid, const std::vector<std::uint8_t>& answer, ngtcp2_tstamp now) {
    std::erase_if(list_, [&](const Remembered& r) { return r.since + lifetime_ <= now; });
    if (list_.size() >= capacity_) list_.erase(list_.begin());
    if (!find(dcid, now)) list_.push_back({dcid, answer, now});
  }
  std::optional<std::vector<std::uint8_t>> find(const std::string& dcid, ngtcp2_tstamp now) const {
    for (const Remembered& r : list_) {
      if (r.dcid == dcid && now < r.since + lifetime_) return r.answer;
    }
    return std::nullopt;
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::size_t capacity_;
  ngtcp2_duration lifetime_;
  std::vector<Remembered> list_;  // oldest first
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = 1 + data[0] % 16;
  const ngtcp2_duration lifetime = 1 + data[1] % 32;
  mesh::StatelessAnswers answers(capacity, lifetime);
  Model model(capacity, lifetime);
  ngtcp2_tstamp now = 0;
  for (std::size_t i = 2; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i];
    now += data[i + 1] % 8;
    // 16 ids of different lengths, the empty one among them.
    const std::string dcid(op >> 4 & 0x0f, static_cast<char>(op >> 4));
    if (op & 1) {
      // Answers differ from step to step; some are empty (drop silently).
      std::vector<std::uint8_t> answer(op >> 1 & 3, static_cast<std::uint8_t>(i));
      answers.add(dcid, answer, now);
      model.add(dcid, answer, now);
      FUZZ_CHECK(answers.size() <= capacity);
    }
    FUZZ_CHECK(answers.find(dcid, now) == model.find(dcid, now));
  }
  // Every id, at the end and once every answer's lifetime has passed.
  for (int id = 0; id < 16; ++id) {
    const std::string dcid(static_cast<std::size_t>(id), static_cast<char>(id));
    FUZZ_CHECK(answers.find(dcid, now) == model.find(dcid, now));
    FUZZ_CHECK(!answers.find(dcid, now + lifetime));
  }
  return 0;
}
