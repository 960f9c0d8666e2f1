// Ed25519 keys through libsodium, and the RFC 8032 point decoding check written out here because
// libsodium's own point check also rejects small-order points, which are valid encodings.
#include "mesh/keys.h"

#include <cstring>

#include <sodium.h>

#include "mesh/encoding.h"

namespace mesh {
namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs (little-endian). Inputs of every
// operation have limbs below 2^52; outputs are carried back below 2^52.
__extension__ using U128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

Fe fe_carry(Fe a) noexcept {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) noexcept {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) noexcept {
  // Adds 4p first so that no limb goes negative.
  constexpr std::uint64_t kFourP0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t kFourPi = 4 * kMask51;
  Fe r;
  r.v[0] = a.v[0] + kFourP0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + kFourPi - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) noexcept {
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  U128 t[5];
  t[0] = (U128)a.v[0] * b.v[0] + (U128)a.v[1] * b4 + (U128)a.v[2] * b3 + (U128)a.v[3] * b2 +
         (U128)a.v[4] * b1;
  t[1] = (U128)a.v[0] * b.v[1] + (U128)a.v[1] * b.v[0] + (U128)a.v[2] * b4 + (U128)a.v[3] * b3 +
         (U128)a.v[4] * b2;
  t[2] = (U128)a.v[0] * b.v[2] + (U128)a.v[1] * b.v[1] + (U128)a.v[2] * b.v[0] +
         (U128)a.v[3] * b4 + (U128)a.v[4] * b3;
  t[3] = (U128)a.v[0] * b.v[3] + (U128)a.v[1] * b.v[2] + (U128)a.v[2] * b.v[1] +
         (U128)a.v[3] * b.v[0] + (U128)a.v[4] * b4;
  t[4] = (U128)a.v[0] * b.v[4] + (U128)a.v[1] * b.v[3] + (U128)a.v[2] * b.v[2] +
         (U128)a.v[3] * b.v[1] + (U128)a.v[4] * b.v[0];
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = static_cast<std::uint64_t>(t[i] & kMask51);
  r.v[0] += 19 * static_cast<std::uint64_t>(t[4] >> 51);
  return fe_carry(r);
}

Fe fe_small(std::uint64_t n) noexcept { return Fe{{n, 0, 0, 0, 0}}; }

// Loads 255 bits, ignoring the top bit of the last byte.
Fe fe_from_bytes(const std::uint8_t* b) noexcept {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = w[i] << 8 | b[8 * i + j];
  }
  return Fe{{w[0] & kMask51, (w[0] >> 51 | w[1] << 13) & kMask51,
             (w[1] >> 38 | w[2] << 26) & kMask51, (w[2] >> 25 | w[3] << 39) & kMask51,
             (w[3] >> 12) & kMask51}};
}

// The canonical (fully reduced) little-endian encoding.
std::array<std::uint8_t, 32> fe_to_bytes(Fe a) noexcept {
  a = fe_carry(fe_carry(a));
  // Now a < 2^255 + small; subtract p once if a >= p, decided by the carry out of a + 19.
  std::uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  const std::uint64_t w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38,
                              a.v[2] >> 26 | a.v[3] << 25, a.v[3] >> 39 | a.v[4] << 12};
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
  return out;
}

bool fe_equal(const Fe& a, const Fe& b) noexcept { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) noexcept { return fe_equal(a, fe_small(0)); }

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) noexcept {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if (e[bit / 8] >> (bit % 8) & 1) r = fe_mul(r, a);
  }
  return r;
}

// Exponent with a low byte `low`, 30 bytes 0xff and a high byte `high`.
constexpr std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  e[0] = low;
  for (int i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = high;
  return e;
}

constexpr auto kPMinus2 = exponent(0xeb, 0x7f);          // p - 2: inversion
constexpr auto kPMinus5Over8 = exponent(0xfd, 0x0f);     // (p - 5) / 8 = 2^252 - 3
constexpr auto kPMinus1Over4 = exponent(0xfb, 0x1f);     // (p - 1) / 4 = 2^253 - 5

struct CurveConstants {
  Fe d;       // -121665 / 121666
  Fe sqrt_m1;  // 2^((p-1)/4), a square root of -1
};

const CurveConstants& curve() noexcept {
  static const CurveConstants c = [] {
    CurveConstants k;
    k.d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), fe_pow(fe_small(121666), kPMinus2));
    k.sqrt_m1 = fe_pow(fe_small(2), kPMinus1Over4);
    return k;
  }();
  return c;
}

// libsodium must be initialised once before its random numbers are used.
void ensure_sodium() noexcept {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Key of the table hash of ids, random per process.
const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& hash_key() noexcept {
  static const auto key = [] {
    ensure_sodium();
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k;
    crypto_shorthash_keygen(k.data());
    return k;
  }();
  return key;
}

}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t, 32> bytes) noexcept {
  const bool sign = (bytes[31] & 0x80) != 0;
  std::array<std::uint8_t, 32> y_bytes;
  std::memcpy(y_bytes.data(), bytes.data(), 32);
  y_bytes[31] &= 0x7f;
  const Fe y = fe_from_bytes(y_bytes.data());
  if (fe_to_bytes(y) != y_bytes) return false;  // y >= p: not a canonical encoding

  const CurveConstants& k = curve();
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, fe_small(1));
  const Fe v = fe_add(fe_mul(k.d, y2), fe_small(1));
  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kPMinus5Over8));
  const Fe vx2 = fe_mul(v, fe_mul(x, x));
  if (fe_equal(vx2, u)) {
    // x is a root
  } else if (fe_equal(vx2, fe_sub(fe_small(0), u))) {
    x = fe_mul(x, k.sqrt_m1);
  } else {
    return false;  // (y^2-1)/(d y^2+1) is not a square
  }
  return !(fe_is_zero(x) && sign);
}

std::optional<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != kSize) return std::nullopt;
  std::array<std::uint8_t, kSize> a;
  std::memcpy(a.data(), bytes.data(), kSize);
  if (!is_valid_public_key(a)) return std::nullopt;
  return EndpointId(a);
}

std::optional<EndpointId> EndpointId::from_hex(std::string_view text) noexcept {
  std::array<std::uint8_t, kSize> a;
  if (!hex_decode(text, a) || !is_valid_public_key(a)) return std::nullopt;
  return EndpointId(a);
}

std::string EndpointId::to_hex() const { return hex_encode(bytes_); }

std::string EndpointId::short_hex() const {
  return hex_encode(std::span<const std::uint8_t>(bytes_.data(), 4));
}

bool EndpointId::verify(std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t, 64> signature) const noexcept {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

SecretKey::SecretKey() noexcept : secret_{}, public_key_(std::array<std::uint8_t, 32>{}) {}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, kSeedSize> seed) noexcept {
  ensure_sodium();
  SecretKey key;
  std::array<std::uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  key.public_key_ = EndpointId(pk);
  return key;
}

SecretKey SecretKey::generate() noexcept {
  ensure_sodium();
  std::array<std::uint8_t, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, SecretKey::kSignatureSize> SecretKey::sign(
    std::span<const std::uint8_t> message) const noexcept {
  std::array<std::uint8_t, kSignatureSize> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

std::optional<SecretKey> decode_secret_key(std::string&& text) noexcept {
  std::array<std::uint8_t, SecretKey::kSeedSize> seed;
  const auto size = base64url_decoded_size(text.size());
  const bool decoded = size && *size == seed.size() && base64url_decode(text, seed);
  // Zero the whole allocation, not only the characters in use: growing the text to its capacity
  // does not reallocate, and makes every byte of the buffer writable.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
  if (!decoded) return std::nullopt;  // base64url_decode zeroed what it had written
  std::optional<SecretKey> key(SecretKey::from_seed(seed));
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace mesh

std::size_t std::hash<mesh::EndpointId>::operator()(const mesh::EndpointId& id) const noexcept {
  const auto& key = mesh::hash_key();
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), id.bytes().data(), id.bytes().size(), key.data());
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof h && i < out.size(); ++i) h = h << 8 | out[i];
  return h;
}
