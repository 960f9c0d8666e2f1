// The first packets of connections this endpoint does not know yet: screening an incoming
// datagram, Retry tokens, and the stateless answers (Retry, CONNECTION_REFUSED). I/O-free:
// bytes, an address and a time in, a decision or bytes out. Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace mesh {

// Length of every connection id this library issues; short headers are parsed with it.
inline constexpr std::size_t kCidLen = 16;
// Datagrams carrying a client Initial must be at least this long (RFC 9000, section 14.1).
inline constexpr std::size_t kMinInitialDatagram = 1200;
// How long a Retry token stays valid.
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

using Secret = std::array<std::uint8_t, 32>;

// Connection-id bytes as a map key.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// The destination connection id of any QUIC packet (its bytes, inside the datagram), none when
// the datagram is not QUIC.
std::optional<std::string_view> datagram_dcid(std::span<const std::uint8_t> datagram);

// A client Initial that starts a new connection attempt.
struct InitialPacket {
  ngtcp2_pkt_hd hd{};          // token points into the datagram; see `token`
  std::vector<std::uint8_t> token;
  bool validated = false;      // carries a valid Retry token
  bool answers_retry = false;  // carries a Retry token at all
  ngtcp2_cid odcid{};          // when validated: the client's original destination id
};

enum class Screen {
  kDrop,          // not a usable first packet: ignore it
  kNewAttempt,    // a client Initial: `packet` holds it
  kInvalidToken,  // a Retry token that does not verify: answer with INVALID_TOKEN
};

struct ScreenResult {
  Screen action = Screen::kDrop;
  InitialPacket packet;
};

// Decides what a datagram to an unknown connection id is. Initials in datagrams shorter than
// 1200 bytes are dropped; so is everything other than a client Initial.
ScreenResult screen_initial(std::span<const std::uint8_t> datagram, const ngtcp2_sockaddr* remote,
                            ngtcp2_socklen remote_len, const Secret& token_secret,
                            ngtcp2_tstamp now);

// A Retry for `packet` from `remote`, with a fresh server connection id `retry_scid`; none when
// it cannot be written (nothing is to be sent then).
std::optional<std::vector<std::uint8_t>> write_retry(
    const InitialPacket& packet, const ngtcp2_sockaddr* remote, ngtcp2_socklen remote_len,
    const Secret& token_secret, const ngtcp2_cid& retry_scid, ngtcp2_tstamp now);

// A stateless Initial CONNECTION_CLOSE with the transport `error_code` answering `packet`; none
// when it cannot be written (nothing is to be sent then).
std::optional<std::vector<std::uint8_t>> write_stateless_close(const InitialPacket& packet,
                                                               std::uint64_t error_code);

// Stateless answers (a Retry, a CONNECTION_REFUSED or INVALID_TOKEN close) remembered per client
// destination id, so that the same Initial coming again gets the same answer instead of making
// a new attempt. At most `capacity` answers; each is forgotten `lifetime` after it was
// remembered, and the oldest goes first when room is needed. Times must not go backwards.
// One thread at a time.
class StatelessAnswers {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit StatelessAnswers(std::size_t capacity = kDefaultCapacity,
                            ngtcp2_duration lifetime = kRetryTokenLifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  // Remembers `answer` (empty: the datagram is dropped silently) for `dcid` from `now` on,
  // unless an answer for `dcid` is remembered already.
  void add(std::string dcid, std::vector<std::uint8_t> answer, ngtcp2_tstamp now);
  // The answer remembered for `dcid` at `now`, or none.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find(const std::string& dcid,
                                                              ngtcp2_tstamp now) const;
  [[nodiscard]] std::size_t size() const noexcept { return answers_.size(); }

 private:
  struct Entry {
    std::vector<std::uint8_t> answer;
    ngtcp2_tstamp expiry = 0;
  };
  std::size_t capacity_;
  ngtcp2_duration lifetime_;
  std::unordered_map<std::string, Entry> answers_;
  std::deque<std::string> order_;  // keys of answers_, oldest first
};

// A connection id of kCidLen random bytes.
ngtcp2_cid random_cid();

}  // namespace mesh
