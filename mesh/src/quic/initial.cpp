// Screening of first packets and the stateless answers to them.
#include "quic/initial.h"

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

namespace mesh {

std::optional<std::string_view> datagram_dcid(std::span<const std::uint8_t> datagram) {
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

ScreenResult screen_initial(std::span<const std::uint8_t> datagram, const ngtcp2_sockaddr* remote,
                            ngtcp2_socklen remote_len, const Secret& token_secret,
                            ngtcp2_tstamp now) {
  ScreenResult out;
  if (datagram.size() < kMinInitialDatagram) return out;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return out;
  if (hd.type != NGTCP2_PKT_INITIAL) return out;
  InitialPacket& p = out.packet;
  p.token.assign(hd.token.base, hd.token.base + hd.token.len);
  p.hd = hd;
  p.hd.token = {nullptr, 0};  // the datagram does not outlive the screen
  if (!p.token.empty() && p.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    p.answers_retry = true;
    if (ngtcp2_crypto_verify_retry_token(&p.odcid, p.token.data(), p.token.size(),
                                         token_secret.data(), token_secret.size(), hd.version,
                                         remote, remote_len, &hd.dcid, kRetryTokenLifetime,
                                         now) != 0) {
      out.action = Screen::kInvalidToken;
      return out;
    }
    p.validated = true;
  }
  // Any other token (we issue no NEW_TOKEN) leaves the attempt unvalidated, as if it had none:
  // then the client chose the destination id, and it must be long enough to be unpredictable
  // (RFC 9000, section 7.2); no Retry could be written for a shorter one.
  if (!p.answers_retry && hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return ScreenResult{};
  out.action = Screen::kNewAttempt;
  return out;
}

std::optional<std::vector<std::uint8_t>> write_retry(
    const InitialPacket& packet, const ngtcp2_sockaddr* remote, ngtcp2_socklen remote_len,
    const Secret& token_secret, const ngtcp2_cid& retry_scid, ngtcp2_tstamp now) {
  // The new id must differ from the one the client chose; ngtcp2 aborts on a Retry that does not
  // change it. Random ids never collide in practice; this keeps a made-up one from ending the
  // process.
  if (ngtcp2_cid_eq(&retry_scid, &packet.hd.dcid)) return std::nullopt;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto tl = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), packet.hd.version, remote,
      remote_len, &retry_scid, &packet.hd.dcid, now);
  if (tl < 0) return std::nullopt;
  std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), packet.hd.version,
                                           &packet.hd.scid, &retry_scid, &packet.hd.dcid,
                                           token.data(), static_cast<std::size_t>(tl));
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::vector<std::uint8_t>> write_stateless_close(const InitialPacket& packet,
                                                               std::uint64_t error_code) {
  std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // Destination is the client's source id; the source is the id the client chose for us.
  const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), packet.hd.version,
                                                      &packet.hd.scid, &packet.hd.dcid,
                                                      error_code, nullptr, 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void StatelessAnswers::add(std::string dcid, std::vector<std::uint8_t> answer,
                           ngtcp2_tstamp now) {
  while (!order_.empty() &&
         (answers_.size() >= capacity_ || answers_[order_.front()].expiry <= now)) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
  if (answers_.contains(dcid)) return;
  answers_[dcid] = Entry{std::move(answer), now + lifetime_};
  order_.push_back(std::move(dcid));
}

std::optional<std::vector<std::uint8_t>> StatelessAnswers::find(const std::string& dcid,
                                                                ngtcp2_tstamp now) const {
  const auto it = answers_.find(dcid);
  if (it == answers_.end() || it->second.expiry <= now) return std::nullopt;
  return it->second.answer;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  randombytes_buf(cid.data, kCidLen);
  return cid;
}

}  // namespace mesh
