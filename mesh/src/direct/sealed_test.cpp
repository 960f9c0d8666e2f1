/*
 * Checks sealed messages end to end. Each message kind sealed by one endpoint must open only at
 * its addressee, with the sender reported. It must fail for a third endpoint, for the sender
 * itself, after a flipped byte and with a swapped sender id. Another test compares the sealed
 * sizes of an answer and a probe. The last test builds malformed plaintexts by changing,
 * lengthening or shortening valid encodings, and expects decode_plain to refuse each one.
 */
#include "direct/sealed.h"

#include <gtest/gtest.h>

namespace mesh::direct {
namespace {

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return s;
}

WireAddr v4(std::uint8_t last, std::uint16_t port) {
  WireAddr w;
  w.ip = {10, 99, 0, last};
  w.port = port;
  return w;
}

WireAddr v6(std::uint16_t port) {
  WireAddr w;
  w.v6 = true;
  w.ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  w.port = port;
  return w;
}

const TxId kTx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Sealed, MessagesReachOnlyTheirPeerFromTheirSender) {
  // Different fill bytes give three different seeds and so three endpoint ids.
  const Sealer a(seed(1)), b(seed(2)), c(seed(3));
  const std::vector<Message> messages{
      Candidates{7, {v4(1, 4000), v6(4001)}},
      Candidates{~0ull, {}},
      Probe{kTx},
      Answer{kTx, v6(65535)},
  };
  for (const auto& m : messages) {
    const auto sealed = a.seal(b.id(), m);
    ASSERT_TRUE(is_sealed(sealed));
    const auto opened = b.open(sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->from, a.id());
    EXPECT_EQ(opened->message, m);
    EXPECT_FALSE(c.open(sealed)) << "a third endpoint reads it";
    // The sender cannot open its own box: it would pair a's secret with a's own id, a different
    // shared key from the one made with b.
    EXPECT_FALSE(a.open(sealed)) << "the sender reads it";
    // Any changed byte, and a claimed sender that did not seal it, fail.
    for (std::size_t i = 0; i < sealed.size(); i += 7) {
      auto bad = sealed;
      // Flipping one bit in every seventh byte reaches the magic, the id, the nonce and the box in
      // turn; each change must make open fail.
      bad[i] ^= 0x20;
      EXPECT_FALSE(b.open(bad)) << "byte " << i;
    }
    auto forged = sealed;
    // Offset 6 is the sender id field, right after the 6 magic bytes.
    std::copy(c.id().bytes().begin(), c.id().bytes().end(), forged.begin() + 6);
    EXPECT_FALSE(b.open(forged));
  }
  // Sealing twice gives different bytes (fresh nonce).
  EXPECT_NE(a.seal(b.id(), Probe{kTx}), a.seal(b.id(), Probe{kTx}));
}

TEST(Sealed, AnAnswerIsNeverLargerThanItsProbe) {
  const Sealer a(seed(1)), b(seed(2));
  // With an IPv6 address the answer plaintext is 32 bytes, the same as the padded probe, so this
  // checks the case where the two are equal.
  EXPECT_LE(b.seal(a.id(), Answer{kTx, v6(1)}).size(), a.seal(b.id(), Probe{kTx}).size());
}

TEST(Sealed, PlaintextDecodingRefusesMalformedInput) {
  auto candidates = encode_plain(Candidates{5, {v4(1, 1), v4(2, 2)}});
  auto probe = encode_plain(Probe{kTx});
  auto answer = encode_plain(Answer{kTx, v4(3, 3)});
  auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t b) {
    v[at] = b;
    return v;
  };
  auto longer = [](std::vector<std::uint8_t> v) {
    v.push_back(0);
    return v;
  };
  auto shorter = [](std::vector<std::uint8_t> v) {
    v.pop_back();
    return v;
  };
  // Offsets follow the encodings. Byte 9 is the candidates count and byte 10 the first address's
  // family. Byte 20 lies in the probe padding, and byte 13 is the answer address's family.
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {9},
      longer(candidates),
      shorter(candidates),
      with(candidates, 9, 3),                          // more addresses than present
      with(candidates, 9, kMaxCandidates + 1),         // over the limit
      with(candidates, 10, 5),                         // unknown family
      longer(probe),
      shorter(probe),
      with(probe, 20, 1),                              // padding not zero
      longer(answer),
      shorter(answer),
      with(answer, 13, 6),                             // a v4 address read as v6
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(decode_plain(bad[i])) << i;
  EXPECT_TRUE(decode_plain(candidates));
  EXPECT_TRUE(decode_plain(probe));
  EXPECT_TRUE(decode_plain(answer));
}

}  // namespace
}  // namespace mesh::direct
