// The DNS message format as multicast DNS uses it: a parser for messages from anyone on the
// local network and a writer for our own. Pure functions on bytes, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mesh::mdns {

// Record types and the class this code reads and writes.
enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255,
};
constexpr std::uint16_t kClassIn = 1;

// Limits the parser holds every message to; a message past one of them is refused whole.
constexpr std::size_t kMaxMessageBytes = 9000;   // the largest mDNS message over Ethernet
constexpr std::size_t kMaxRecordsPerSection = 64;
constexpr std::size_t kMaxNameBytes = 255;       // wire form, labels and length bytes
constexpr std::size_t kMaxLabelBytes = 63;

// A domain name as its labels, in order, without the empty root label. Labels are bytes;
// compare names with same_name(), which ignores ASCII case as DNS does.
using Name = std::vector<std::string>;

[[nodiscard]] bool same_name(const Name& a, const Name& b);
// Labels joined by dots, for messages and tests.
[[nodiscard]] std::string name_text(const Name& name);
// A name from dot-separated labels ("a.b.local"); none when a label is empty or too long.
[[nodiscard]] std::optional<Name> name_from_text(std::string_view text);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the top bit of the class field

  friend bool operator==(const Question&, const Question&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;

  friend bool operator==(const SrvData&, const SrvData&) = default;
};

// Record data by type: PTR (a name), SRV, TXT (its strings), A (4 bytes), AAAA (16 bytes), or
// the raw bytes of any other type.
struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
using AData = std::array<std::uint8_t, 4>;
using AaaaData = std::array<std::uint8_t, 16>;
using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, RawData>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;
  bool cache_flush = false;  // the top bit of the class field
  std::uint32_t ttl = 0;     // seconds
  RecordData data;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // bit 15: a response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  [[nodiscard]] bool is_response() const { return (flags & 0x8000) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Parses one whole message. None for anything malformed: a field or a name past the end, a
// compression pointer that does not point strictly backwards (so no loop can form), a name
// longer than kMaxNameBytes, a label type other than plain or pointer, more than
// kMaxRecordsPerSection entries in a section, record data whose length disagrees with its type,
// trailing bytes, or a message larger than kMaxMessageBytes.
[[nodiscard]] std::optional<Message> parse_message(std::span<const std::uint8_t> bytes);

// Writes `message` with every name in full (no compression). None when a name or a TXT string
// cannot be written (a label over 63 bytes, a name over 255, a string over 255) or the message
// would exceed kMaxMessageBytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> write_message(const Message& message);

}  // namespace mesh::mdns
