/*
 * Tests the key code: public-key point decoding against a table of encodings and against
 * libsodium's stricter check, the hex and byte parsers, and the equality, ordering and hashing of
 * EndpointId. It also checks signing with a fixed seed, moves that leave zeros behind, and
 * decode_secret_key. That function must accept only a 43-character base64url seed, and it must
 * wipe the caller's whole string buffer whether or not decoding succeeds. Table cases run under
 * SCOPED_TRACE, so a failure names its input.
 */
#include "mesh/keys.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "mesh/encoding.h"

namespace mesh {
namespace {

// Bad hex records a failure but still returns all zeros, so a table loop carries on to its other
// cases.
std::array<std::uint8_t, 32> from_hex32(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(hex_decode(text, out)) << text;
  return out;
}

// Encodings checked against an independent transcription of the RFC 8032 decoding.
TEST(PublicKey, DecodesPointsAsRfc8032Describes) {
  // Each case pairs a 32-byte encoding with the expected verdict and a reason that is printed with
  // any failure.
  const struct {
    std::string_view hex;
    bool valid;
    std::string_view why;
  } kCases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "identity"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false,
       "x = 0 with the sign bit set"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       "y = -1, order 2"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
       "y = -1, x = 0 with the sign bit set"},
      {"0000000000000000000000000000000000000000000000000000000000000000", true,
       "y = 0, order 4"},
      {"0000000000000000000000000000000000000000000000000000000000000080", true,
       "y = 0, the other x"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, "order 8"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true, "order 8"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false,
       "y = 2^255 - 1"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false,
       "y = 2, no square root"},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3"},
      {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7"},
      {"0b00000000000000000000000000000000000000000000000000000000000000", false, "y = 11"},
      {"d4e9ab304d4896f9e17fd8f0816496da087a3ebecc676aaa2c5d8ce1b3c6acbc", true, "random"},
      {"cf2184c78f346df30e7bde5d918d33f081697cd05b6a5800898a9fc99c547599", true, "random"},
      {"2291d8cdc310411e7ec27378a661c935187c07e4d5636e9bc3c400b27244b8cd", false, "random"},
      {"3a97f11ae651070506a68a02f0e161af37f86cb9078738c370f07e8d3b583bad", false, "random"},
      {"38c275f34aed056ad6ea8eeca4192fa1feb9dc4b1ebe55e5b8f9b680eff76c81", false, "random"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.hex << " (" << c.why << ")");
    EXPECT_EQ(is_valid_public_key(from_hex32(c.hex)), c.valid);
    // from_hex must agree with is_valid_public_key: a well-formed hex string yields an id exactly
    // when the key check passes.
    EXPECT_EQ(EndpointId::from_hex(c.hex).has_value(), c.valid);
  }
}

TEST(PublicKey, AcceptsEveryPointLibsodiumAccepts) {
  // libsodium's check is stricter (it also refuses small-order and mixed-order points), so
  // whatever it accepts must pass, and about half of all random strings must fail.
  std::mt19937_64 rng(20261212);
  SCOPED_TRACE("seed 20261212");
  int valid = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const bool ours = is_valid_public_key(b);
    // The check is one-way: ours may accept points libsodium refuses, but must not refuse any that
    // libsodium accepts.
    if (crypto_core_ed25519_is_valid_point(b.data())) {
      EXPECT_TRUE(ours) << hex_encode(b);
    }
    valid += ours;
  }
  // With 2000 draws and about half expected to pass, the count should sit near 1000; the window of
  // 800 to 1200 leaves room, and the fixed seed makes the run repeatable.
  EXPECT_GT(valid, 800);
  EXPECT_LT(valid, 1200);
  // Public keys made from freshly generated seeds must decode as valid points.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(is_valid_public_key(SecretKey::generate().public_key().bytes()));
  }
}

TEST(EndpointId, HexFormsAndParsing) {
  const auto seed = from_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const SecretKey key = SecretKey::from_seed(seed);
  // RFC 8032 section 7.1, test 1.
  const std::string want = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_EQ(key.public_key().to_hex(), want);
  // short_hex covers the first 4 bytes, so it is the first 8 characters of the full hex.
  EXPECT_EQ(key.public_key().short_hex(), "d75a9801");
  EXPECT_EQ(EndpointId::from_hex(want), key.public_key());
  std::string upper = want;
  upper[0] = 'D';
  // Uppercase hex is refused, as are the 63- and 66-character texts below, so only the exact
  // 64-character lowercase form parses.
  EXPECT_EQ(EndpointId::from_hex(upper), std::nullopt);
  EXPECT_EQ(EndpointId::from_hex(want.substr(1)), std::nullopt);
  EXPECT_EQ(EndpointId::from_hex(want + "00"), std::nullopt);
  EXPECT_EQ(EndpointId::from_bytes(key.public_key().bytes()), key.public_key());
  // 31 bytes fail the size check before any point decoding.
  EXPECT_EQ(EndpointId::from_bytes(std::span(key.public_key().bytes()).first(31)), std::nullopt);
}

TEST(EndpointId, EqualityOrderAndHashing) {
  const SecretKey a = SecretKey::generate();
  const SecretKey b = SecretKey::generate();
  EXPECT_EQ(a.public_key(), *EndpointId::from_bytes(a.public_key().bytes()));
  EXPECT_NE(a.public_key(), b.public_key());
  // operator< must order ids the same way their byte arrays compare, lexicographically.
  EXPECT_EQ(a.public_key() < b.public_key(), a.public_key().bytes() < b.public_key().bytes());
  // The repeated id collapses into one element, which needs the hash and equality to agree.
  std::unordered_set<EndpointId> set{a.public_key(), b.public_key(), a.public_key()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(b.public_key()));
}

TEST(SecretKey, SignsRfc8032Vector) {
  // RFC 8032 section 7.1, test 2: one-byte message 0x72.
  const auto seed = from_hex32("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const SecretKey key = SecretKey::from_seed(seed);
  const std::uint8_t msg[] = {0x72};
  const auto sig = key.sign(msg);
  EXPECT_EQ(hex_encode(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(key.public_key().verify(msg, sig));
  const std::uint8_t other[] = {0x73};
  // Changing the one message byte must make the same signature fail.
  EXPECT_FALSE(key.public_key().verify(other, sig));
  // seed() hands back exactly the seed the key was made from.
  EXPECT_EQ(std::vector<std::uint8_t>(key.seed().begin(), key.seed().end()),
            std::vector<std::uint8_t>(seed.begin(), seed.end()));
}

TEST(SecretKey, MoveLeavesNoSecretBehind) {
  SecretKey a = SecretKey::generate();
  const EndpointId id = a.public_key();
  const auto seed_before = std::vector<std::uint8_t>(a.seed().begin(), a.seed().end());
  // Move construction copies the secret and then zeroes the source's copy, which the check below
  // observes.
  SecretKey b = std::move(a);
  EXPECT_EQ(b.public_key(), id);
  EXPECT_EQ(std::vector<std::uint8_t>(b.seed().begin(), b.seed().end()), seed_before);
  // The moved-from object is a valid object whose secret bytes are zero.
  EXPECT_EQ(std::vector<std::uint8_t>(a.seed().begin(), a.seed().end()),  // NOLINT(bugprone-use-after-move)
            std::vector<std::uint8_t>(32, 0));
}

TEST(DecodeSecretKey, AcceptsOnly43CharacterCanonicalTexts) {
  const std::array<std::uint8_t, 32> seed =
      from_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string good = base64url_encode(seed);
  ASSERT_EQ(good.size(), 43u);
  std::string spare_bits = good;
  // 43 characters carry 258 bits for 32 bytes, so the last character has 2 spare low bits; bumping
  // it either sets them or yields a non-alphabet character, and either way the text is not
  // canonical.
  spare_bits.back() = good.back() == 'A' ? 'B' : static_cast<char>(good.back() + 1);
  const struct {
    std::string text;
    bool ok;
  } kCases[] = {
      {good, true},
      {good + "=", false},
      {good.substr(0, 42), false},
      {good + "A", false},
      {spare_bits, false},
      {good.substr(0, 42) + " ", false},
      {"", false},
  };
  // Each case decodes a fresh copy, since decode_secret_key consumes its argument.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    const auto key = decode_secret_key(std::move(text));
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(key->public_key(), SecretKey::from_seed(seed).public_key());
    }
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the caller's buffer is consumed
  }
}

TEST(DecodeSecretKey, ZeroesTheWholeBufferOfTheText) {
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid);
    std::array<std::uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    std::string text = base64url_encode(seed) + (valid ? "" : "=");
    // The reserve gives a buffer larger than any value used here, so the append and resize below
    // stay in one allocation.
    text.reserve(200);
    // Leave text in the part of the buffer past the end, as an earlier longer value would.
    text.append(100, 'S');
    // Shrinking leaves the 'S' bytes in the buffer past the end; 43 characters is the valid seed,
    // and 44 adds the padding that makes it invalid.
    text.resize(valid ? 43 : 44);
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    const auto key = decode_secret_key(std::move(text));
    EXPECT_EQ(key.has_value(), valid);
    ASSERT_EQ(text.data(), buffer);  // NOLINT(bugprone-use-after-move): same allocation
    // Every byte up to the capacity must be zero, including the ones past the string's end.
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
  }
}

}  // namespace
}  // namespace mesh
