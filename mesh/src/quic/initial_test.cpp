// Screening of first packets, the Retry round trip and the record of stateless answers.
#include "quic/initial.h"

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "client_initial.h"

namespace mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::cid_of;
using testing::client_initial;

constexpr Secret kSecret = {7};
constexpr ngtcp2_tstamp kNow = 100 * NGTCP2_SECONDS;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

ScreenResult screen(const Bytes& datagram, const sockaddr_in& from, ngtcp2_tstamp now = kNow) {
  return screen_initial(datagram, reinterpret_cast<const ngtcp2_sockaddr*>(&from), sizeof from,
                        kSecret, now);
}

TEST(ScreenInitial, DecidesByHeaderSizeAndToken) {
  const Bytes regular_token = {NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR, 1, 2, 3};
  const Bytes made_up_retry_token(60, NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);
  const struct {
    const char* name;
    Bytes datagram;
    Screen want;
  } kCases[] = {
      {"client Initial", client_initial(0xc0, 1, cid_of(8, 1), cid_of(8, 2), {}),
       Screen::kNewAttempt},
      {"1199 bytes", client_initial(0xc0, 1, cid_of(8, 1), cid_of(8, 2), {}, 1199),
       Screen::kDrop},
      {"7-byte id", client_initial(0xc0, 1, cid_of(7, 1), cid_of(8, 2), {}), Screen::kDrop},
      // A token that is not a Retry token counts for nothing, so the client's id must be long
      // enough all the same; such an attempt used to be kept, and no Retry could answer it.
      {"7-byte id, other token",
       client_initial(0xc0, 1, cid_of(7, 1), cid_of(8, 2), regular_token), Screen::kDrop},
      {"empty id, other token",
       client_initial(0xc0, 1, cid_of(0, 1), cid_of(1, 2), regular_token), Screen::kDrop},
      {"8-byte id, other token",
       client_initial(0xc0, 1, cid_of(8, 1), cid_of(0, 2), regular_token), Screen::kNewAttempt},
      {"made-up Retry token",
       client_initial(0xc0, 1, cid_of(16, 1), cid_of(8, 2), made_up_retry_token),
       Screen::kInvalidToken},
      {"Handshake packet", client_initial(0xe0, 1, cid_of(8, 1), cid_of(8, 2), {}),
       Screen::kDrop},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScreenResult r = screen(c.datagram, loopback(4433));
    EXPECT_EQ(r.action, c.want);
    EXPECT_FALSE(r.packet.validated);
  }
}

TEST(ScreenInitial, RetryTokenValidatesOnlyTheClientsNextInitialInTime) {
  const sockaddr_in client = loopback(4433);
  const ScreenResult first =
      screen(client_initial(0xc0, 1, cid_of(8, 1), cid_of(8, 2), {}), client);
  ASSERT_EQ(first.action, Screen::kNewAttempt);
  const ngtcp2_cid retry_scid = cid_of(kCidLen, 9);
  const auto retry = write_retry(first.packet, reinterpret_cast<const ngtcp2_sockaddr*>(&client),
                                 sizeof client, kSecret, retry_scid, kNow);
  ASSERT_TRUE(retry.has_value());
  // Header: first byte, version, the client's id, ours; then the token and a 16-byte tag.
  const std::size_t token_at = 1 + 4 + 1 + 8 + 1 + kCidLen;
  ASSERT_GT(retry->size(), token_at + 16);
  const Bytes token(retry->begin() + token_at, retry->end() - 16);

  const Bytes next = client_initial(0xc0, 1, retry_scid, cid_of(8, 2), token);
  const ScreenResult ok = screen(next, client, kNow + NGTCP2_SECONDS);
  EXPECT_EQ(ok.action, Screen::kNewAttempt);
  EXPECT_TRUE(ok.packet.validated);
  EXPECT_EQ(cid_key(ok.packet.odcid), cid_key(cid_of(8, 1)));

  EXPECT_EQ(screen(next, loopback(4434)).action, Screen::kInvalidToken);
  EXPECT_EQ(screen(next, client, kNow + kRetryTokenLifetime + NGTCP2_SECONDS).action,
            Screen::kInvalidToken);
  EXPECT_EQ(screen(client_initial(0xc0, 1, cid_of(kCidLen, 8), cid_of(8, 2), token), client)
                .action,
            Screen::kInvalidToken);
}

TEST(ScreenInitial, NoRetryWithTheClientsOwnIdAsTheNewOne) {
  // ngtcp2 aborts the process on such a Retry; none is written instead.
  const sockaddr_in client = loopback(4433);
  const ScreenResult first =
      screen(client_initial(0xc0, 1, cid_of(kCidLen, 5), cid_of(8, 2), {}), client);
  ASSERT_EQ(first.action, Screen::kNewAttempt);
  EXPECT_FALSE(write_retry(first.packet, reinterpret_cast<const ngtcp2_sockaddr*>(&client),
                           sizeof client, kSecret, cid_of(kCidLen, 5), kNow));
}

TEST(StatelessAnswers, FirstAnswerHoldsUntilItsLifetimeOrTheRecordIsFull) {
  StatelessAnswers answers(/*capacity=*/2, /*lifetime=*/10);
  answers.add("a", {1}, 0);
  answers.add("a", {2}, 1);  // the first answer holds
  EXPECT_EQ(answers.find("a", 9), Bytes{1});
  EXPECT_FALSE(answers.find("a", 10));
  EXPECT_FALSE(answers.find("b", 9));

  answers.add("b", {}, 10);  // empty: dropped silently, but known
  EXPECT_EQ(answers.find("b", 10), Bytes{});
  answers.add("c", {3}, 11);
  answers.add("d", {4}, 12);  // full: the oldest ("b") goes
  EXPECT_FALSE(answers.find("b", 12));
  EXPECT_EQ(answers.find("c", 12), Bytes{3});
  EXPECT_EQ(answers.find("d", 12), Bytes{4});
  EXPECT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace mesh
