// Fuzz target: screening of datagrams to unknown connection ids, Retry tokens and the stateless
// answers. The first input byte picks the client's address and whether the datagram (the rest)
// is padded with zeros to the least size of a client Initial. Invariants:
// - screening is deterministic, drops every datagram below 1200 bytes, and whatever it keeps
//   has the destination id that datagram_dcid() finds;
// - a Retry token the fuzzer makes up never validates (the secret is not in the input);
// - for a new attempt, the Retry and the close written for it are addressed to the client's
//   ids, and the client's next Initial carrying the Retry's token validates, with the original
//   destination id, from the same address in time, and from nowhere else: not from another
//   address, not after the token's lifetime, not with a changed token byte, not to another id.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2_crypto.h>

#include "fuzz_check.h"
#include "client_initial.h"
#include "quic/initial.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr mesh::Secret kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr ngtcp2_tstamp kNow = 1000 * NGTCP2_SECONDS;

// A client address: 127.0.0.1 or ::1, port 4433 or 4434.
struct Remote {
  sockaddr_storage storage{};
  ngtcp2_socklen len = 0;
  const ngtcp2_sockaddr* sa() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
};

Remote remote(unsigned which) {
  Remote r;
  const auto port = htons(static_cast<std::uint16_t>(4433 + (which >> 1 & 1)));
  if (which & 1) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    a.sin6_addr = in6addr_loopback;
    std::memcpy(&r.storage, &a, sizeof a);
    r.len = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&r.storage, &a, sizeof a);
    r.len = sizeof a;
  }
  return r;
}

bool same_cid(const ngtcp2_cid& a, const ngtcp2_cid& b) {
  return a.datalen == b.datalen && std::memcmp(a.data, b.data, a.datalen) == 0;
}

mesh::ScreenResult screen(std::span<const std::uint8_t> datagram, const Remote& from,
                          ngtcp2_tstamp now) {
  return mesh::screen_initial(datagram, from.sa(), from.len, kSecret, now);
}

// The long header of a stateless answer, checked to be addressed to the client's ids.
ngtcp2_pkt_hd answer_header(const Bytes& answer, const mesh::InitialPacket& packet) {
  ngtcp2_pkt_hd hd{};
  FUZZ_CHECK(ngtcp2_pkt_decode_hd_long(&hd, answer.data(), answer.size()) > 0);
  FUZZ_CHECK(hd.version == packet.hd.version);
  FUZZ_CHECK(same_cid(hd.dcid, packet.hd.scid));
  const std::optional<std::string_view> dcid = mesh::datagram_dcid(answer);
  FUZZ_CHECK(dcid && *dcid == mesh::cid_key(packet.hd.scid));
  return hd;
}

// The Retry for a new attempt, and what the client's answer to it must get.
void check_retry(const mesh::InitialPacket& packet, std::uint8_t first, const Remote& from,
                 unsigned other_remote, std::size_t flip) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = mesh::kCidLen;
  std::memset(retry_scid.data, 0xa5, mesh::kCidLen);
  const std::optional<Bytes> retry =
      mesh::write_retry(packet, from.sa(), from.len, kSecret, retry_scid, kNow);
  // None only when the new id would not change the client's.
  if (packet.hd.version == NGTCP2_PROTO_VER_V1) {
    FUZZ_CHECK(retry.has_value() != same_cid(retry_scid, packet.hd.dcid));
  }
  if (!retry) return;
  const ngtcp2_pkt_hd hd = answer_header(*retry, packet);
  FUZZ_CHECK(hd.type == NGTCP2_PKT_RETRY);
  FUZZ_CHECK(same_cid(hd.scid, retry_scid));
  // After the header: the token, then a 16-byte integrity tag.
  const std::size_t token_at = 7 + hd.dcid.datalen + hd.scid.datalen;
  FUZZ_CHECK(retry->size() > token_at + 16);
  const Bytes token(retry->begin() + static_cast<std::ptrdiff_t>(token_at), retry->end() - 16);
  FUZZ_CHECK(token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);

  using mesh::testing::client_initial;
  // The client's next Initial: like the one screened (first byte, version), to the Retry's id.
  const Bytes again = client_initial(first, packet.hd.version, retry_scid, packet.hd.scid, token);
  const mesh::ScreenResult ok = screen(again, from, kNow + NGTCP2_SECONDS);
  FUZZ_CHECK(ok.action == mesh::Screen::kNewAttempt && ok.packet.validated &&
        ok.packet.answers_retry);
  FUZZ_CHECK(same_cid(ok.packet.odcid, packet.hd.dcid));
  FUZZ_CHECK(same_cid(ok.packet.hd.dcid, retry_scid));

  FUZZ_CHECK(screen(again, remote(other_remote), kNow).action == mesh::Screen::kInvalidToken);
  FUZZ_CHECK(screen(again, from, kNow + mesh::kRetryTokenLifetime + NGTCP2_SECONDS).action ==
        mesh::Screen::kInvalidToken);
  const Bytes to_other_id =
      client_initial(first, packet.hd.version, packet.hd.dcid, packet.hd.scid, token);
  FUZZ_CHECK(screen(to_other_id, from, kNow).action == mesh::Screen::kInvalidToken);

  Bytes changed_token = token;
  const std::size_t at = flip % token.size();
  changed_token[at] ^= static_cast<std::uint8_t>(1 + flip / token.size() % 255);
  const mesh::ScreenResult changed = screen(
      client_initial(first, packet.hd.version, retry_scid, packet.hd.scid, changed_token), from,
      kNow);
  if (at == 0) {  // no longer a Retry token at all: an attempt like any other
    FUZZ_CHECK(changed.action == mesh::Screen::kNewAttempt && !changed.packet.answers_retry);
  } else {
    FUZZ_CHECK(changed.action == mesh::Screen::kInvalidToken);
  }
}

void check_close(const mesh::InitialPacket& packet, std::uint64_t code) {
  const std::optional<Bytes> close = mesh::write_stateless_close(packet, code);
  if (packet.hd.version == NGTCP2_PROTO_VER_V1) FUZZ_CHECK(close.has_value());
  if (!close) return;
  const ngtcp2_pkt_hd hd = answer_header(*close, packet);
  FUZZ_CHECK(hd.type == NGTCP2_PKT_INITIAL);
  FUZZ_CHECK(same_cid(hd.scid, packet.hd.dcid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  Bytes datagram(data + 1, data + size);
  if (control & 0x10 && datagram.size() < mesh::kMinInitialDatagram) {
    datagram.resize(mesh::kMinInitialDatagram);
  }
  const Remote from = remote(control & 3);

  const mesh::ScreenResult first = screen(datagram, from, kNow);
  const mesh::ScreenResult again = screen(datagram, from, kNow);
  FUZZ_CHECK(first.action == again.action && first.packet.token == again.packet.token &&
        first.packet.validated == again.packet.validated);
  if (datagram.size() < mesh::kMinInitialDatagram) FUZZ_CHECK(first.action == mesh::Screen::kDrop);
  if (first.action == mesh::Screen::kDrop) return 0;

  const mesh::InitialPacket& packet = first.packet;
  FUZZ_CHECK(packet.hd.type == NGTCP2_PKT_INITIAL && packet.hd.token.base == nullptr);
  FUZZ_CHECK(same_cid(packet.hd.dcid, again.packet.hd.dcid) &&
        same_cid(packet.hd.scid, again.packet.hd.scid));
  const std::optional<std::string_view> dcid = mesh::datagram_dcid(datagram);
  FUZZ_CHECK(dcid && *dcid == mesh::cid_key(packet.hd.dcid));
  FUZZ_CHECK(!packet.validated);  // no token made up without the secret verifies
  FUZZ_CHECK(packet.answers_retry ==
        (!packet.token.empty() && packet.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY));
  FUZZ_CHECK((first.action == mesh::Screen::kInvalidToken) == packet.answers_retry);

  if (first.action == mesh::Screen::kInvalidToken) {
    check_close(packet, NGTCP2_INVALID_TOKEN);
    return 0;
  }
  check_close(packet, NGTCP2_CONNECTION_REFUSED);
  std::size_t flip = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(datagram.size(), 8); ++i) {
    flip = flip * 31 + datagram[datagram.size() - 1 - i];
  }
  check_retry(packet, datagram[0], from, (control & 3) ^ (1 + (control >> 2 & 1)), flip);
  return 0;
}
