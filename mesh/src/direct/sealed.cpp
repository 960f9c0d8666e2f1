// Sealed direct-path messages.
#include "direct/sealed.h"

#include <algorithm>

#include <sodium.h>

namespace mesh::direct {

namespace {

// The type byte leads every plaintext; decode_plain switches on it and rejects any other value.
enum Type : std::uint8_t { kCandidates = 1, kProbe = 2, kAnswer = 3 };

// Everything before the box: the magic, the sender's 32-byte id and the nonce. With libsodium's
// 24-byte nonce that is 6 + 32 + 24 = 62, so the box starts at byte 62.
constexpr std::size_t kHead = kSealedMagic.size() + 32 + crypto_box_NONCEBYTES;

void put_addr(std::vector<std::uint8_t>& out, const WireAddr& a) {
  // The layout is a family byte (4 or 6), then 4 or 16 address bytes, then the port big-endian. An
  // IPv4 address therefore takes 7 bytes and an IPv6 one 19.
  out.push_back(a.v6 ? 6 : 4);
  out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
}

// Reads one address at `at`, moving it on; none when malformed or cut short.
std::optional<WireAddr> get_addr(std::span<const std::uint8_t> in, std::size_t& at) {
  if (at >= in.size()) return std::nullopt;
  const std::uint8_t family = in[at];
  const std::size_t n = family == 4 ? 4 : family == 6 ? 16 : 0;
  // The subtraction cannot wrap because the check above keeps at below in.size(). A family other
  // than 4 or 6 is refused, and so is an address whose bytes and two port bytes do not all fit.
  if (n == 0 || in.size() - at - 1 < n + 2) return std::nullopt;
  WireAddr a;
  a.v6 = n == 16;
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at + 1), n, a.ip.begin());
  a.port = static_cast<std::uint16_t>((in[at + 1 + n] << 8) | in[at + 2 + n]);
  at += 1 + n + 2;
  return a;
}

}  // namespace

std::vector<std::uint8_t> encode_plain(const Message& m) {
  std::vector<std::uint8_t> out;
  // Room for the common sizes up front; it also spares g++ 12 a false -Warray-bounds report
  // on the insert after a one-byte buffer in optimised builds.
  out.reserve(64);
  if (const auto* c = std::get_if<Candidates>(&m)) {
    out.push_back(kCandidates);
    // The sequence number goes out big-endian in 8 bytes, so the candidates head is 1 + 8 + 1 = 10
    // bytes before the addresses.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(c->seq >> s));
    // Addresses past kMaxCandidates are dropped here, which keeps the count byte within one byte
    // and within the limit decode_plain enforces.
    const auto n = std::min(c->addrs.size(), kMaxCandidates);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_addr(out, c->addrs[i]);
  } else if (const auto* p = std::get_if<Probe>(&m)) {
    out.push_back(kProbe);
    out.insert(out.end(), p->tx.begin(), p->tx.end());
    // Pads with zeros to 32 bytes: the type, the 12-byte id and 19 zeros. An IPv6 answer is also 1
    // + 12 + 19 = 32 bytes and an IPv4 one is 20, so an answer never outgrows its probe.
    out.resize(kProbePlainSize, 0);
  } else {
    const auto& a = std::get<Answer>(m);
    out.push_back(kAnswer);
    out.insert(out.end(), a.tx.begin(), a.tx.end());
    put_addr(out, a.observed);
  }
  return out;
}

std::optional<Message> decode_plain(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  switch (in[0]) {
    case kCandidates: {
      if (in.size() < 10) return std::nullopt;
      Candidates c;
      // Rebuilds the big-endian sequence number from bytes 1 to 8; byte 9 holds the address count.
      for (std::size_t i = 1; i < 9; ++i) c.seq = (c.seq << 8) | in[i];
      const std::size_t n = in[9];
      if (n > kMaxCandidates) return std::nullopt;
      std::size_t at = 10;
      for (std::size_t i = 0; i < n; ++i) {
        const auto a = get_addr(in, at);
        if (!a) return std::nullopt;
        c.addrs.push_back(*a);
      }
      // Bytes left over after the counted addresses refuse the message. Only exact encodings
      // decode, so re-encoding gives the same bytes.
      if (at != in.size()) return std::nullopt;
      return c;
    }
    case kProbe: {
      if (in.size() != kProbePlainSize) return std::nullopt;
      // The padding from byte 13 on must be all zero, the other half of the exact round trip.
      if (!std::all_of(in.begin() + 13, in.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
      }
      Probe p;
      std::copy_n(in.begin() + 1, p.tx.size(), p.tx.begin());
      return p;
    }
    case kAnswer: {
      // Needs at least the type and the 12-byte id; get_addr must then use up exactly the rest.
      if (in.size() < 13) return std::nullopt;
      Answer a;
      std::copy_n(in.begin() + 1, a.tx.size(), a.tx.begin());
      std::size_t at = 13;
      const auto addr = get_addr(in, at);
      if (!addr || at != in.size()) return std::nullopt;
      a.observed = *addr;
      return a;
    }
    default:
      return std::nullopt;
  }
}

bool is_sealed(std::span<const std::uint8_t> bytes) {
  // A sealed message needs at least the head and the box's MAC. open() relies on this to size the
  // plaintext without wrapping.
  return bytes.size() >= kHead + crypto_box_MACBYTES &&
         std::equal(kSealedMagic.begin(), kSealedMagic.end(), bytes.begin());
}

Sealer::Sealer(std::span<const std::uint8_t, 32> seed)
    : id_(SecretKey::from_seed(seed).public_key()) {
  if (sodium_init() < 0) return;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // crypto_box needs X25519 keys, so the Ed25519 secret is converted to its X25519 form. The
  // signing key is zeroed right after; only x_secret_ is kept.
  crypto_sign_ed25519_sk_to_curve25519(x_secret_.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
}

Sealer::~Sealer() { sodium_memzero(x_secret_.data(), x_secret_.size()); }

std::vector<std::uint8_t> Sealer::seal(const EndpointId& to, const Message& m) const {
  std::array<std::uint8_t, 32> x_to{};
  // The peer's Ed25519 id is converted to X25519. An id with no such form gives an empty vector
  // instead of a message.
  if (crypto_sign_ed25519_pk_to_curve25519(x_to.data(), to.bytes().data()) != 0) return {};
  const auto plain = encode_plain(m);
  std::vector<std::uint8_t> out(kHead + crypto_box_MACBYTES + plain.size());
  std::copy(kSealedMagic.begin(), kSealedMagic.end(), out.begin());
  std::copy(id_.bytes().begin(), id_.bytes().end(), out.begin() + kSealedMagic.size());
  std::uint8_t* nonce = out.data() + kSealedMagic.size() + 32;
  // A fresh random nonce for each message is written in the clear after the id, where open() reads
  // it back.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  // The MAC and the ciphertext fill the rest of out exactly, starting right after the head.
  if (crypto_box_easy(out.data() + kHead, plain.data(), plain.size(), nonce, x_to.data(),
                      x_secret_.data()) != 0) {
    return {};
  }
  return out;
}

std::optional<Sealer::Opened> Sealer::open(std::span<const std::uint8_t> bytes) const {
  if (!is_sealed(bytes)) return std::nullopt;
  // The claimed sender id in bytes 6 to 37 picks the key used to open the box. A different id
  // there makes the box fail to authenticate.
  const auto from = EndpointId::from_bytes(bytes.subspan(kSealedMagic.size(), 32));
  if (!from) return std::nullopt;
  std::array<std::uint8_t, 32> x_from{};
  if (crypto_sign_ed25519_pk_to_curve25519(x_from.data(), from->bytes().data()) != 0) {
    return std::nullopt;
  }
  const auto box = bytes.subspan(kHead);
  // is_sealed guaranteed at least the MAC bytes in the box, so this size never wraps.
  std::vector<std::uint8_t> plain(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy(plain.data(), box.data(), box.size(),
                           bytes.data() + kSealedMagic.size() + 32, x_from.data(),
                           x_secret_.data()) != 0) {
    return std::nullopt;
  }
  // A box that authenticates must still hold a well-formed plaintext.
  auto m = decode_plain(plain);
  if (!m) return std::nullopt;
  return Opened{*from, std::move(*m)};
}

}  // namespace mesh::direct
