/*
 * Tests the STUN codec against the RFC 5769 sample response and against its own output. Binding
 * success responses and binding requests are each built, checked with is_stun and parsed back, and
 * each kind must be refused by the other kind's parser. A table of malformed messages, made by
 * cutting the sample or changing one byte, must fail both parsers. Two requests built by hand
 * check the request limits: one has an attribute running past its end, and one is well formed but
 * larger than kMaxRequest.
 */
#include "direct/stun.h"

#include <gtest/gtest.h>

namespace mesh::direct::stun {
namespace {

// These twelve bytes also sit at offsets 8 to 19 of kSampleResponse, so parsing the sample must
// give them back as the transaction id.
const TxId kTx{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample IPv4 response of RFC 5769 (section 2.2): SOFTWARE, XOR-MAPPED-ADDRESS
// 192.0.2.1:32853, MESSAGE-INTEGRITY and FINGERPRINT.
const std::vector<std::uint8_t> kSampleResponse{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
    0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76,
    0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1,
    0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,
    0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00,
    0x04, 0xc0, 0x7d, 0x4c, 0x96};

// Leaves v6 false and ip bytes 4 to 15 zero; operator== compares all 16 bytes, so a parsed IPv4
// address equals this value only if the parser also leaves that tail zero.
WireAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  WireAddr w;
  w.ip[0] = a, w.ip[1] = b, w.ip[2] = c, w.ip[3] = d;
  w.port = port;
  return w;
}

TEST(Stun, ReadsTheSampleResponse) {
  const auto r = parse_binding_success(kSampleResponse);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tx, kTx);
  EXPECT_EQ(r->mapped, v4(192, 0, 2, 1, 32853));
}

TEST(Stun, ResponsesRoundTrip) {
  WireAddr six;
  six.v6 = true;
  six.ip = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
            0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  six.port = 32853;
  // Three cases: an ordinary address, the all-ones address with the largest port so every bit of
  // address and port is set, and an IPv6 address.
  for (const auto& mapped : {v4(10, 99, 0, 2, 1), v4(255, 255, 255, 255, 65535), six}) {
    const auto bytes = binding_success(kTx, mapped);
    EXPECT_TRUE(is_stun(bytes));
    // A success response must not pass as a request, even though is_stun accepts it.
    EXPECT_FALSE(parse_binding_request(bytes));
    const auto r = parse_binding_success(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tx, kTx);
    EXPECT_EQ(r->mapped, mapped);
  }
}

TEST(Stun, RequestsRoundTrip) {
  const auto req = binding_request(kTx);
  // A request carries no attributes, so it is exactly one header long.
  EXPECT_EQ(req.size(), kHeaderSize);
  EXPECT_TRUE(is_stun(req));
  EXPECT_EQ(parse_binding_request(req), kTx);
  EXPECT_FALSE(parse_binding_success(req));
}

TEST(Stun, RefusesMalformedMessages) {
  // Copies the sample and changes the byte at `at`, so each bad case differs from a valid message
  // in one place.
  auto with = [](std::size_t at, std::uint8_t value) {
    auto b = kSampleResponse;
    b[at] = value;
    return b;
  };
  auto cut = kSampleResponse;
  cut.resize(cut.size() - 4);
  auto no_mapped = with(37, 0x21);  // the XOR-MAPPED-ADDRESS becomes another attribute
  // Each entry breaks one check: empty input, a sample cut to 19 bytes, and a sample whose last
  // four bytes are gone, so it is shorter than its length field says, followed by the single-byte
  // changes.
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      std::vector<std::uint8_t>(kSampleResponse.begin(), kSampleResponse.begin() + 19),
      cut,                  // shorter than its length says
      with(0, 0x41),        // a top bit set: not STUN
      with(4, 0x22),        // wrong cookie
      with(3, 0x3d),        // length not a multiple of four
      with(23, 0xff),       // an attribute running past the end
      with(41, 0x03),       // unknown address family
      no_mapped,
  };
  // The case index in the failure message shows which entry was accepted.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(parse_binding_success(bad[i])) << "case " << i;
    EXPECT_FALSE(parse_binding_request(bad[i])) << "case " << i;
  }
  // A request with an attribute running past its end, and one too large to answer.
  auto req = binding_request(kTx);
  // Sets the header length to 4 so it counts the 4-byte attribute header appended next, whose own
  // length of 8 runs past the end of the message.
  req[3] = 4;
  req.insert(req.end(), {0x80, 0x22, 0x00, 0x08});
  EXPECT_FALSE(parse_binding_request(req));
  auto big = binding_request(kTx);
  // The body is one attribute whose length, len minus its 4-byte header, fills the message
  // exactly, so the message is well formed and is_stun accepts it. Only the size limit can refuse
  // it.
  big.resize(kMaxRequest + 4);
  const auto len = big.size() - kHeaderSize;
  big[2] = static_cast<std::uint8_t>(len >> 8), big[3] = static_cast<std::uint8_t>(len);
  big[20] = 0x80, big[21] = 0x22;
  big[22] = static_cast<std::uint8_t>((len - 4) >> 8), big[23] = static_cast<std::uint8_t>(len - 4);
  EXPECT_TRUE(is_stun(big));
  EXPECT_FALSE(parse_binding_request(big));
}

}  // namespace
}  // namespace mesh::direct::stun
