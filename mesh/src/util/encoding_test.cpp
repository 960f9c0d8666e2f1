/*
 * Checks the hex and base64url codecs: round trips over all 256 byte values, published vectors,
 * refusal of every form the encoders do not produce, the decoded-size formula, and that the
 * fixed-size decoders leave only zeros when they fail.
 */
#include "mesh/encoding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowercaseAndRoundTrips) {
  // Every byte value, so each digit appears in both the high and the low position.
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 6), "fdfeff");
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(Hex, RefusesUpperCaseOddLengthAndOtherCharacters) {
  // The empty text is a success giving an empty vector, unlike nullopt; the last case holds an
  // embedded NUL, kept by giving its length.
  const struct {
    std::string_view in;
    std::optional<Bytes> want;
  } kCases[] = {
      {"", Bytes{}},
      {"00ff7a", Bytes{0x00, 0xff, 0x7a}},
      {"00FF", std::nullopt},
      {"0aB1", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0 ", std::nullopt},
      {"0x12", std::nullopt},
      {std::string_view("0\0", 2), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hex_decode(c.in), c.want);
  }
}

TEST(Hex, FixedSizeDecodeNeedsExactLengthAndZeroesOnFailure) {
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex_decode("beef", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  // Six characters for two bytes fail, and the 0xbe 0xef decoded before are zeroed.
  EXPECT_FALSE(hex_decode("beefaa", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{}));
  out = {1, 2};
  EXPECT_FALSE(hex_decode("abXY", out));  // first byte decodes before the failure
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{}));
}

TEST(Base64Url, MatchesRfc4648Vectors) {
  // RFC 4648 section 10 vectors, without the padding.
  const struct {
    std::string_view plain;
    std::string_view encoded;
  } kCases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain(c.plain.begin(), c.plain.end());
    // Both directions per vector: the encoder must emit no padding and the decoder must accept its
    // output.
    EXPECT_EQ(base64url_encode(plain), c.encoded);
    EXPECT_EQ(base64url_decode(c.encoded), plain);
  }
}

TEST(Base64Url, UsesTheUrlAlphabet) {
  // In 6-bit groups these bytes are 62, 63, 62, 63, the two values whose characters differ from
  // standard base64, which is refused below.
  const Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), b);
  EXPECT_EQ(base64url_decode("+/+/"), std::nullopt);
}

TEST(Base64Url, RefusesAnythingButTheCanonicalForm) {
  // Each text differs from anything base64url_encode produces, so none may decode.
  const std::string_view kBad[] = {
      "Zg==",       // padding
      "Zg=",        // padding
      "Zm9v\n",     // white space
      " Zm9v",      // white space
      "Zm 9v",      // white space inside
      "Z",          // a length no encoding has
      "Zm9vY",      // likewise
      "Zh",         // spare low bits not zero (4 bits)
      "Zm9",        // "fo" is Zm8: spare low bits not zero (2 bits)
      "Zm8.",       // character outside the alphabet
      "Zm8\x80",    // non-ASCII
  };
  for (const auto text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64url_decode(text), std::nullopt);
  }
}

TEST(Base64Url, DecodedSizeByLength) {
  EXPECT_EQ(base64url_decoded_size(0), 0u);
  EXPECT_EQ(base64url_decoded_size(1), std::nullopt);
  EXPECT_EQ(base64url_decoded_size(2), 1u);
  EXPECT_EQ(base64url_decoded_size(3), 2u);
  // 43 characters are ten full groups and a tail of 3, so 30 + 2 = 32 bytes; 45 leaves a tail of
  // 1.
  EXPECT_EQ(base64url_decoded_size(43), 32u);
  EXPECT_EQ(base64url_decoded_size(44), 33u);
  EXPECT_EQ(base64url_decoded_size(45), std::nullopt);
}

TEST(Base64Url, FixedSizeDecodeZeroesOutputOnFailure) {
  std::array<std::uint8_t, 3> out{};
  EXPECT_TRUE(base64url_decode("Zm9v", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
  EXPECT_FALSE(base64url_decode("Zm9", out));  // wrong size for the output
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{}));
  std::array<std::uint8_t, 2> two{};
  EXPECT_FALSE(base64url_decode("Zm9", two));  // bytes decoded, then the spare bits fail
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{}));
}

}  // namespace
}  // namespace mesh
