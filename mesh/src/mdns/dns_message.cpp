// DNS message parsing and writing (see dns_message.h). The parser reads through a bounds-checked
// cursor; names may use compression pointers only to earlier bytes, which rules out loops.
#include "mdns/dns_message.h"

#include <algorithm>

namespace mesh::mdns {
namespace {

// Lowers only ASCII A to Z. Every other byte passes through unchanged, so same_name compares
// non-ASCII bytes exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over one message. Each read checks how many bytes remain before touching them and
// returns false on a shortfall. Every caller then drops the whole parse, so a half-filled output
// is never used.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  bool u8(std::uint8_t& out) {
    // The cursor never passes the end, so size minus pos cannot wrap. Writing the check as a
    // subtraction also avoids overflowing pos_ plus n when n is huge.
    if (bytes_.size() - pos_ < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (bytes_.size() - pos_ < 2) return false;
    // Big-endian: the bytes 0x12, 0x34 give 0x1234.
    out = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    out = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Reads a name at the cursor. A pointer must point before the start of the run of labels that
  // holds it (the name's start, or the previous pointer's target), so every jump goes further
  // back than the last and no chain of pointers can loop.
  bool name(Name& out) {
    // `at` walks the name and may jump, while pos_ stays where the caller's next field begins.
    // run_start is the lowest offset a later pointer may not reach.
    out.clear();
    std::size_t at = pos_;
    std::size_t run_start = pos_;
    bool jumped = false;
    // wire_bytes starts at 1 for the terminating zero. For "a.local" the total is 1 + (1+1) +
    // (1+5) = 9.
    std::size_t wire_bytes = 1;  // the root label
    for (;;) {
      // This also bounds a jump target, whose length byte may sit at or past the end.
      if (at >= bytes_.size()) return false;
      const std::uint8_t len = bytes_[at];
      if (len == 0) {
        // Only a name with no pointer moves the cursor here. After a jump, pos_ was already set
        // just past the first pointer, and later labels lie elsewhere in the message.
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= bytes_.size()) return false;
        // The offset is 14 bits: the low 6 bits of the first byte, then the second byte. For
        // example, 0xc0, 12 gives offset 12.
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | bytes_[at + 1];
        // Rejects self-pointers, forward pointers and any pointer into the run just read. Targets
        // therefore strictly decrease, and the loop ends after at most one jump per byte of the
        // message.
        if (target >= run_start) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = run_start = target;
        continue;
      }
      // With the top two bits clear, len is at most 63, so kMaxLabelBytes holds without its own
      // check. A zero-length label cannot occur, because 0 ends the name.
      if ((len & 0xc0) != 0) return false;  // extended and reserved label types
      // Checks that the label's bytes all lie inside the message, written so it cannot overflow.
      if (bytes_.size() - at - 1 < len) return false;
      wire_bytes += 1 + len;
      // Five labels of 60 bytes reach 1 + 4×61 = 245, and the fifth brings the total to 306, so
      // the name is refused.
      if (wire_bytes > kMaxNameBytes) return false;
      out.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The top bit of the class field is the unicast-response flag and the other 15 bits are the class.
// For example, 0x8001 gives unicast_response true and qclass 1.
bool read_question(Reader& r, Question& q) {
  std::uint16_t cls = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
  q.unicast_response = (cls & 0x8000) != 0;
  q.qclass = cls & 0x7fff;
  return true;
}

bool read_record(Reader& r, Record& rec) {
  std::uint16_t cls = 0, rdlen = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) {
    return false;
  }
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.rclass = cls & 0x7fff;
  // start marks the first rdata byte, so the switch can be checked against rdlen afterwards,
  // whatever each case consumed.
  const std::size_t start = r.pos();
  switch (rec.type) {
    case kTypePtr: {
      PtrData d;
      // The target may be compressed to any earlier offset, including bytes outside this rdata.
      // Only the bytes the cursor actually advances count toward rdlen.
      if (!r.name(d.target)) return false;
      rec.data = std::move(d);
      break;
    }
    case kTypeSrv: {
      SrvData d;
      if (!r.u16(d.priority) || !r.u16(d.weight) || !r.u16(d.port) || !r.name(d.target)) {
        return false;
      }
      rec.data = std::move(d);
      break;
    }
    case kTypeTxt: {
      TxtData d;
      std::span<const std::uint8_t> all;
      // The whole rdata is taken first, so each string is bounded by rdlen, not by the message.
      // Zero-length strings are kept, and an rdlen of 0 yields no strings.
      if (!r.take(rdlen, all)) return false;
      for (std::size_t i = 0; i < all.size();) {
        const std::size_t n = all[i];
        if (all.size() - i - 1 < n) return false;
        d.strings.emplace_back(reinterpret_cast<const char*>(all.data() + i + 1), n);
        i += 1 + n;
      }
      rec.data = std::move(d);
      break;
    }
    case kTypeA:
    case kTypeAaaa: {
      std::span<const std::uint8_t> b;
      const std::size_t want = rec.type == kTypeA ? 4 : 16;
      // rdlen must equal the address size exactly, so a 5-byte A record is refused before anything
      // is read.
      if (rdlen != want || !r.take(want, b)) return false;
      if (rec.type == kTypeA) {
        AData a;
        std::copy(b.begin(), b.end(), a.begin());
        rec.data = a;
      } else {
        AaaaData a;
        std::copy(b.begin(), b.end(), a.begin());
        rec.data = a;
      }
      break;
    }
    default: {
      std::span<const std::uint8_t> b;
      if (!r.take(rdlen, b)) return false;
      rec.data = RawData{std::vector<std::uint8_t>(b.begin(), b.end())};
      break;
    }
  }
  // The case's consumption must equal rdlen. For example, an SRV with rdlen 7 whose 6 fixed bytes
  // plus a 3-byte target use 9 bytes is refused.
  return r.pos() - start == rdlen;
}

bool read_records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
  // The caller has capped count at kMaxRecordsPerSection, so this allocation is bounded.
  out.resize(count);
  for (auto& rec : out) {
    if (!read_record(r, rec)) return false;
  }
  return true;
}

// Appends big-endian fields to a growing buffer. An encoding error only clears ok_ and writing
// goes on, so callers must test ok() once all fields are written.
class Writer {
 public:
  bool ok() const { return ok_; }
  std::vector<std::uint8_t>& bytes() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void name(const Name& n) {
    std::size_t wire_bytes = 1;
    for (const auto& label : n) {
      wire_bytes += 1 + label.size();
      // An empty label would write a 0 length byte and end the name early. The size check counts
      // the label before any of it is written.
      if (label.empty() || label.size() > kMaxLabelBytes || wire_bytes > kMaxNameBytes) {
        ok_ = false;
        return;
      }
      u8(static_cast<std::uint8_t>(label.size()));
      raw({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    }
    u8(0);
  }
  void record(const Record& rec) {
    name(rec.name);
    u16(rec.type);
    u16(static_cast<std::uint16_t>((rec.rclass & 0x7fff) | (rec.cache_flush ? 0x8000 : 0)));
    u32(rec.ttl);
    // The rdlength is only known after the data is written, so two zero bytes hold its place and
    // are patched below. For example, a PTR to host.local patches in 12.
    const std::size_t len_at = out_.size();
    u16(0);
    // std::visit picks the data() overload for whichever RecordData alternative is held.
    std::visit([this](const auto& d) { data(d); }, rec.data);
    const std::size_t len = out_.size() - len_at - 2;
    if (len > 0xffff) {
      ok_ = false;
      return;
    }
    out_[len_at] = static_cast<std::uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(len);
  }

 private:
  void data(const PtrData& d) { name(d.target); }
  void data(const SrvData& d) {
    u16(d.priority);
    u16(d.weight);
    u16(d.port);
    name(d.target);
  }
  void data(const TxtData& d) {
    for (const auto& s : d.strings) {
      // A TXT string's length is a single byte, so 255 is the most it can encode.
      if (s.size() > 255) {
        ok_ = false;
        return;
      }
      u8(static_cast<std::uint8_t>(s.size()));
      raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
  }
  void data(const AData& d) { raw(d); }
  void data(const AaaaData& d) { raw(d); }
  void data(const RawData& d) { raw(d.bytes); }

  std::vector<std::uint8_t> out_;
  bool ok_ = true;
};

}  // namespace

// Names match only with equal label counts and, label by label, equal lengths and bytes up to
// ASCII case.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::equal(a[i].begin(), a[i].end(), b[i].begin(), b[i].end(),
                    [](char x, char y) { return lower(x) == lower(y); })) {
      return false;
    }
  }
  return true;
}

// Labels are joined as they stand, without escaping, and an empty Name gives an empty string.
std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

// Empty text gives an empty Name. A leading dot or a doubled dot leaves an empty label, which is
// refused.
std::optional<Name> name_from_text(std::string_view text) {
  Name out;
  while (!text.empty()) {
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes) return std::nullopt;
    out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) break;  // a trailing dot names the root
  }
  return out;
}

std::optional<Message> parse_message(std::span<const std::uint8_t> bytes) {
  // Oversized input is refused before any field is read.
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  Reader r(bytes);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return std::nullopt;
  }
  // The counts are capped before any resize, so a header claiming 0xffff records cannot force a
  // large allocation.
  for (const std::uint16_t count : {qd, an, ns, ar}) {
    if (count > kMaxRecordsPerSection) return std::nullopt;
  }
  m.questions.resize(qd);
  for (auto& q : m.questions) {
    if (!read_question(r, q)) return std::nullopt;
  }
  if (!read_records(r, an, m.answers) || !read_records(r, ns, m.authorities) ||
      !read_records(r, ar, m.additionals) || !r.at_end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<std::vector<std::uint8_t>> write_message(const Message& m) {
  // With every count at most kMaxRecordsPerSection, the 16-bit casts below cannot truncate.
  for (const std::size_t count :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (count > kMaxRecordsPerSection) return std::nullopt;
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    // This is the inverse of read_question, folding unicast_response back into the top class bit.
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) w.record(rec);
  }
  // ok() reports any name, TXT or rdlength failure latched while writing. The size limit is
  // checked on the finished bytes.
  if (!w.ok() || w.bytes().size() > kMaxMessageBytes) return std::nullopt;
  return std::move(w.bytes());
}

}  // namespace mesh::mdns
