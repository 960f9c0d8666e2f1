/*
 * Checks the strict reader and compact writer of ipc/json.h against literal byte strings: which
 * texts parse_json accepts, where the nesting limit falls, which number kind each literal keeps,
 * and how the field readers treat members of other types. The writer cases fix the exact escape
 * set, key order and U+FFFD replacement, and a round trip ties the two sides together. Each table
 * loop wraps its case in SCOPED_TRACE so a failure names the input.
 */
#include "ipc/json.h"

#include <string>

#include <gtest/gtest.h>

namespace p2p {
namespace {

// Opens `depth` containers and closes them all, e.g. nested(2, '[', ']') gives "[[]]", so the
// deepest point has exactly `depth` containers open.
std::string nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJson, AcceptsOnlyOneValueWithWhitespaceAround) {
  const struct {
    std::string in;
    bool ok;
  } kCases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":1}\r\n", true},
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"\f{}", false},
      {"{}\v", false},
      {"\xEF\xBB\xBF{}", false},   // byte-order mark
      {"{\"a\":1,}", false},
      {"{/*c*/}", false},
      {"{\"a\":01}", false},
      {"{\"a\":1e400}", false},     // beyond the double range
      {"{\"a\":\"\x01\"}", false},  // raw control character
      {"{\"a\":\"\\u0000\"}", true},
      {"{\"a\":\"\xC3\"}", false},              // truncated UTF-8
      {"{\"a\":\"\xED\xA0\x80\"}", false},      // encoded surrogate
      {"{\"a\":\"\\ud800\"}", false},           // lone high surrogate escape
      {"{\"a\":\"\\udc00\"}", false},           // lone low surrogate escape
      {"{\"a\":\"\\ud83d\\ude00\"}", true},     // a surrogate pair
      {"[1,2]", true},
      {"5", true},
      {"\"s\"", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_json(c.in).has_value(), c.ok);
  }
}

// Only the four JSON whitespace bytes may follow the value; a NUL byte ends nothing early.
TEST(ParseJson, EveryByteAfterTheObjectButWhitespaceIsRefused) {
  const std::string object = R"({"type":"status","id":1})";
  // Appending each of the 256 byte values alone passes only for the four JSON whitespace bytes;
  // with "junk" after it nothing passes, which also covers b = 0, a NUL that must not end the
  // input early.
  for (int b = 0; b <= 255; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    const bool whitespace = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
    EXPECT_EQ(parse_json(object + byte).has_value(), whitespace);
    EXPECT_EQ(parse_json(object + byte + "junk").has_value(), false);
  }
  // The explicit lengths keep the NUL inside the string; without them the constructor would stop
  // at the NUL and test a different, shorter text.
  EXPECT_FALSE(parse_json(std::string("{\"a\":1\0}", 8)));
  EXPECT_FALSE(parse_json(std::string("\0{}", 3)));
}

// 127 levels pass and 128 fail for arrays and for objects alike; wrapping the 127 objects in one
// array makes the 128th level.
TEST(ParseJson, LimitsNestingTo127Levels) {
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  EXPECT_FALSE(parse_json(nested(128, '[', ']')));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse_json(objects + "1" + std::string(127, '}')));
  EXPECT_FALSE(parse_json("[" + objects + "1" + std::string(127, '}') + "]"));
  // Depth counts open containers, not containers seen: many siblings are fine.
  std::string wide = "[";
  // Each sibling is 100 deep inside the outer array, so the depth peaks at 101 and drops back on
  // every close, though about 30,000 containers are seen.
  for (int i = 0; i < 300; ++i) wide += nested(100, '[', ']') + ",";
  wide += "1]";
  EXPECT_TRUE(parse_json(wide));
}

// Boundary cases: 2^64-1 stays unsigned and one more becomes a double; -0 is signed because of its
// minus; -2^63 fits in i64 and one below becomes a double; a fraction or exponent makes a double
// even for a whole value.
TEST(ParseJson, KeepsNumberKinds) {
  enum Kind { kUnsigned, kSigned, kDouble };
  const struct {
    std::string in;
    Kind kind;
  } kCases[] = {
      {"0", kUnsigned},
      {"5", kUnsigned},
      {"18446744073709551615", kUnsigned},
      {"18446744073709551616", kDouble},
      {"-0", kSigned},
      {"-5", kSigned},
      {"-9223372036854775808", kSigned},
      {"-9223372036854775809", kDouble},
      {"5.0", kDouble},
      {"5e0", kDouble},
      {"5E+0", kDouble},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = parse_json(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->is_number_unsigned(), c.kind == kUnsigned);
    // is_number_integer holds for both integer kinds, so signed is tested as integer but not
    // unsigned.
    EXPECT_EQ(v->is_number_integer() && !v->is_number_unsigned(), c.kind == kSigned);
    EXPECT_EQ(v->is_number_float(), c.kind == kDouble);
  }
}

// The later "a" replaces the earlier one, and the output follows key order, not the order the keys
// came in.
TEST(ParseJson, LaterDuplicateKeyWins) {
  auto v = parse_json(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json(*v), R"({"a":{"x":3},"b":2})");
}

TEST(ReadFields, OtherTypesCountAsAbsent) {
  auto obj = parse_json(
      R"({"s":"text","e":"","n":5,"neg":-1,"zero":-0,"f":5.0,"x":5e0,"big":18446744073709551615,)"
      R"("t":true,"b":false,"nul":null})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(read_text(*obj, "s"), "text");
  EXPECT_EQ(read_string(*obj, "e"), std::optional<std::string>(""));
  EXPECT_EQ(read_text(*obj, "n"), "");
  EXPECT_EQ(read_string(*obj, "n"), std::nullopt);
  EXPECT_EQ(read_text(*obj, "missing"), "");
  EXPECT_EQ(read_u64(*obj, "n"), 5u);
  EXPECT_EQ(read_u64(*obj, "big"), 18446744073709551615u);
  // The minus in -1 and -0 and the fraction or exponent in 5.0 and 5e0 keep them from being
  // unsigned integers, so read_u64 refuses them like the non-numbers.
  for (const char* key : {"neg", "zero", "f", "x", "s", "t", "nul", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read_u64(*obj, key), std::nullopt);
  }
  EXPECT_EQ(read_bool(*obj, "t"), true);
  EXPECT_EQ(read_bool(*obj, "b"), false);
  EXPECT_EQ(read_bool(*obj, "n"), std::nullopt);
  EXPECT_EQ(read_bool(*obj, "nul"), std::nullopt);
  // Not an object: no members at all.
  auto arr = parse_json(R"(["s"])");
  // find_field checks is_object before any lookup, so even the key "0" finds nothing in an array.
  EXPECT_EQ(find_field(*arr, "s"), nullptr);
  EXPECT_EQ(read_text(*arr, "0"), "");
}

TEST(WriteJson, EscapesOnlyWhatTheLinkAllows) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"\x1b", R"("\u001b")"},
      {" ~\x7f", "\" ~\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 becomes U+FFFD
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write_json(Json(c.in)), c.want);
  }
}

TEST(WriteJson, CompactWithKeysInByteOrder) {
  Json message = Json::object();
  message["type"] = "error";
  message["about"] = "hello";
  message["code"] = "protocol_mismatch";
  EXPECT_EQ(write_json(message), R"({"about":"hello","code":"protocol_mismatch","type":"error"})");

  // Bytes compare unsigned: ASCII letters, then DEL, then the lead bytes of UTF-8 sequences.
  Json keys = Json::object();
  keys["\xC3\xA9"] = 1;
  keys["\x7f"] = 2;
  keys["z"] = 3;
  keys["Z"] = 4;
  keys["zz"] = 5;
  keys[""] = 6;
  // Unsigned byte order: "" first as a prefix of all, "Z" (0x5A) before "z" (0x7A), "z" before
  // "zz", then 0x7F, then the 0xC3 lead byte.
  EXPECT_EQ(write_json(keys), "{\"\":6,\"Z\":4,\"z\":3,\"zz\":5,\"\x7f\":2,\"\xC3\xA9\":1}");

  Json nested = {{"b", {1, -2, nullptr, true}}, {"a", {{"y", Json::object()}, {"x", "s"}}}};
  EXPECT_EQ(write_json(nested), R"({"a":{"x":"s","y":{}},"b":[1,-2,null,true]})");
  // The largest u64 is written with all its digits, not through a double.
  EXPECT_EQ(write_json(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(WriteJson, RoundTripsParsedText) {
  const std::string text = R"({"a":[1,-1,{"k":"\u001f\"\\/é"}],"b":{"c":null}})";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json(*v), text);
}

}  // namespace
}  // namespace p2p
