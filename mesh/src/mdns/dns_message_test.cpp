/*
 * Tests the DNS message code: a round trip through write_message and parse_message over every
 * record-data kind, a hand-built message with backward compression pointers, a table of malformed
 * inputs that parse_message must refuse, the writer's refusals, and case-insensitive name
 * comparison. Test messages are assembled from header() and cat(), with the offsets inside them
 * counted by hand from the 12-byte header.
 */
#include "mdns/dns_message.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header has id zero and no authority or additional records. Default flags 0x8400 mark an
// authoritative response, and qd and an go big-endian at offsets 4 and 6.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Holds one record of each RecordData alternative. Type 47 is not one the parser decodes, so it
// returns as RawData and equality still holds. TTL 0, an empty TXT string and the question's
// unicast bit also have to survive the round trip.
Message sample() {
  Message m;
  m.flags = 0x8400;
  m.questions.push_back({{"_svc", "_udp", "local"}, kTypePtr, kClassIn, true});
  m.answers.push_back({{"_svc", "_udp", "local"}, kTypePtr, kClassIn, false, 120,
                       PtrData{{"inst", "_svc", "_udp", "local"}}});
  m.answers.push_back({{"inst", "_svc", "_udp", "local"}, kTypeSrv, kClassIn, true, 120,
                       SrvData{0, 0, 4433, {"host", "local"}}});
  m.answers.push_back({{"inst", "_svc", "_udp", "local"}, kTypeTxt, kClassIn, true, 120,
                       TxtData{{"id=1", ""}}});
  m.additionals.push_back({{"host", "local"}, kTypeA, kClassIn, true, 120, AData{10, 0, 0, 1}});
  m.additionals.push_back(
      {{"host", "local"}, kTypeAaaa, kClassIn, true, 0, AaaaData{0xfd, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1}});
  m.additionals.push_back({{"host", "local"}, 47, kClassIn, false, 7, RawData{{1, 2, 3}}});
  return m;
}

TEST(DnsMessage, WritesAndParsesEveryRecordKind) {
  const Message m = sample();
  const auto bytes = write_message(m);
  ASSERT_TRUE(bytes);
  const auto back = parse_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, FollowsBackwardCompressionPointers) {
  // Question "a.local" at offset 12, then an answer PTR whose owner points at it and whose
  // target is "b" followed by a pointer to "local" (offset 14).
  const Bytes bytes = cat({header(1, 1),
                           {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1},
                           {0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'b', 0xc0, 14}});
  const auto m = parse_message(bytes);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(name_text(m->answers[0].name), "a.local");
  // The target's pointer to 14 lies before the start of this rdata, and the cursor stops after the
  // two-byte pointer, so rdlen 4 (1 + 1 + 2) matches.
  EXPECT_EQ(name_text(std::get<PtrData>(m->answers[0].data).target), "b.local");
}

TEST(DnsMessage, RefusesHostileInput) {
  // The question is seven bytes: name "a", type 12, class 1. Right after the header it spans
  // offsets 12 to 18, so a second question starts at 19, and the loop case's pointer to 19 equals
  // its own run start.
  const Bytes question = {1, 'a', 0, 0, 12, 0, 1};
  const struct {
    const char* what;
    Bytes bytes;
  } kCases[] = {
      {"empty", {}},
      {"short header", {0, 0, 0x84}},
      {"question count past the end", cat({header(2, 0), question})},
      {"huge counts", cat({header(0xffff, 0xffff), question})},
      {"counts over the section cap", cat({header(65, 0)})},
      {"label past the end", cat({header(1, 0), {9, 'a', 'b'}})},
      {"pointer to itself", cat({header(1, 0), {0xc0, 12, 0, 12, 0, 1}})},
      {"pointer forward", cat({header(1, 0), {0xc0, 20, 0, 12, 0, 1, 0, 0, 1, 'a', 0}})},
      {"pointer loop through a label",
       cat({header(2, 0), question, {1, 'b', 0xc0, 19, 0, 12, 0, 1}})},
      {"pointer cut short", cat({header(1, 0), {0xc0}})},
      {"reserved label type", cat({header(1, 0), {0x40, 'a', 0, 0, 12, 0, 1}})},
      {"name over 255 bytes",
       [] {
         // Five labels of 60 bytes make 1 + 5×61 = 306 wire bytes, past the 255 limit.
         Bytes b = header(1, 0);
         for (int i = 0; i < 5; ++i) {
           b.push_back(60);
           b.insert(b.end(), 60, 'x');
         }
         b.insert(b.end(), {0, 0, 12, 0, 1});
         return b;
       }()},
      {"record data past the end",
       cat({header(0, 1), {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0}})},
      {"A record of 5 bytes",
       cat({header(0, 1), {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 10, 0, 0, 1, 9}})},
      {"SRV target running past its length",
       cat({header(0, 1), {1, 'a', 0, 0, 33, 0, 1, 0, 0, 0, 60, 0, 7, 0, 0, 0, 0, 0, 1, 1, 'x',
                           0}})},
      {"TXT string past its length",
       cat({header(0, 1), {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 60, 0, 2, 5, 'x'}})},
      {"trailing bytes", cat({header(1, 0), question, {0}})},
      {"over the size limit", cat({header(0, 0), Bytes(kMaxMessageBytes, 0)})},
  };
  // Each input must be refused whole. SCOPED_TRACE names the case that fails.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_message(c.bytes));
  }
}

TEST(DnsMessage, WriterRefusesWhatItCannotEncode) {
  Message long_label;
  // 64 bytes is one over kMaxLabelBytes.
  long_label.questions.push_back({{std::string(64, 'x')}, kTypePtr, kClassIn, false});
  EXPECT_FALSE(write_message(long_label));
  Message long_txt;
  // 256 bytes is one over what a TXT length byte can hold.
  long_txt.answers.push_back({{"a"}, kTypeTxt, kClassIn, false, 1, TxtData{{std::string(256, 'x')}}});
  EXPECT_FALSE(write_message(long_txt));
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name({"Host", "LOCAL"}, {"host", "local"}));
  EXPECT_FALSE(same_name({"host", "local"}, {"host"}));
  // The trailing dot is dropped and leaves no empty label.
  EXPECT_EQ(name_from_text("a.b.local."), (Name{"a", "b", "local"}));
  // The empty label between the two dots is refused.
  EXPECT_FALSE(name_from_text("a..local"));
}

}  // namespace
}  // namespace mesh::mdns
