// The messages peers exchange to find a direct path, sealed with their endpoint keys: the
// Ed25519 keys converted to X25519 and a crypto_box (X25519, XSalsa20-Poly1305) per message, so
// only the addressed peer can read one and only the named sender can have made it.
//
//   candidates  the sender's candidate addresses, with a sequence number that only grows
//               (a receiver keeps the highest it took; an older or equal one is a replay)
//   probe       a transaction id, sent to a candidate address
//   answer      the probe's transaction id and the address the probe came from, sent back to it
//
// On the wire: 6 magic bytes (the first with its two top bits clear, so a socket shared with
// QUIC and STUN tells them apart), the sender's id (32), a random nonce (24), then the box.
// Sealing and opening are pure apart from the random nonce; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "direct/wire_addr.h"
#include "mesh/keys.h"

namespace mesh::direct {

inline constexpr std::array<std::uint8_t, 6> kSealedMagic{0x2c, 'l', 'q', 'd', 'p', 0x01};
// Most candidate addresses one message carries; further ones are left out.
inline constexpr std::size_t kMaxCandidates = 16;
// A probe is padded to this many plaintext bytes, so an answer is never larger than the probe
// that asked for it.
inline constexpr std::size_t kProbePlainSize = 1 + 12 + 19;

struct Candidates {
  std::uint64_t seq = 0;
  std::vector<WireAddr> addrs;
  friend bool operator==(const Candidates&, const Candidates&) = default;
};
struct Probe {
  TxId tx{};
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct Answer {
  TxId tx{};
  WireAddr observed;
  friend bool operator==(const Answer&, const Answer&) = default;
};
using Message = std::variant<Candidates, Probe, Answer>;

// The plaintext inside the box. decode_plain() takes exactly what encode_plain() makes (a
// probe's padding included) and nothing else.
std::vector<std::uint8_t> encode_plain(const Message& m);
std::optional<Message> decode_plain(std::span<const std::uint8_t> plain);

// Whether `bytes` starts like a sealed message.
bool is_sealed(std::span<const std::uint8_t> bytes);

class Sealer {
 public:
  // For the endpoint whose Ed25519 seed is `seed` (the caller keeps and zeroes its own copy).
  explicit Sealer(std::span<const std::uint8_t, 32> seed);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  const EndpointId& id() const { return id_; }

  // `m` sealed for `to`; empty when `to` has no X25519 form.
  std::vector<std::uint8_t> seal(const EndpointId& to, const Message& m) const;

  struct Opened {
    EndpointId from;
    Message message;
  };
  // The message and its sender, when `bytes` is a sealed message for this endpoint whose box
  // opens and whose plaintext decodes; none otherwise.
  std::optional<Opened> open(std::span<const std::uint8_t> bytes) const;

 private:
  EndpointId id_;
  std::array<std::uint8_t, 32> x_secret_{};  // zeroed by the destructor
};

}  // namespace mesh::direct
