// STUN binding requests and success responses.
#include "direct/stun.h"

#include <algorithm>

namespace mesh::direct::stun {

namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  // Big-endian 16-bit read; callers check bounds first.
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The header holds the type, the body length, the cookie and the 12-byte transaction id, 20 bytes
// in all. Reserving room for the body avoids a reallocation when attributes are appended.
std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t length, const TxId& tx) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + length);
  put16(out, type);
  put16(out, length);
  put32(out, kMagicCookie);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

TxId tx_of(std::span<const std::uint8_t> b) {
  TxId tx{};
  // The transaction id follows the type, length and cookie, at bytes 8 to 19. Callers have already
  // confirmed a full header through is_stun.
  std::copy_n(b.begin() + 8, tx.size(), tx.begin());
  return tx;
}

// The 4 cookie bytes, then the transaction id: what an address is XORed with.
std::array<std::uint8_t, 16> xor_key(const TxId& tx) {
  // An IPv4 address uses only these first four bytes; an IPv6 address also XORs with the
  // transaction id.
  std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(tx.begin(), tx.end(), key.begin() + 4);
  return key;
}

// Walks the attributes; false when one runs past the message. Calls `f(type, value)`.
template <typename F>
bool walk(std::span<const std::uint8_t> b, F&& f) {
  std::size_t at = kHeaderSize;
  while (at < b.size()) {
    if (b.size() - at < 4) return false;
    const auto type = get16(b, at);
    const std::size_t len = get16(b, at + 2);
    // Values are padded to a multiple of 4. A length of 5 takes 8 bytes, so the next attribute
    // starts 12 bytes on, while f sees only the 5 value bytes.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // Cannot wrap, since the check above left at least 4 bytes after at.
    if (b.size() - at - 4 < padded) return false;
    f(type, b.subspan(at + 4, len));
    at += 4 + padded;
  }
  return true;
}

}  // namespace

bool is_stun(std::span<const std::uint8_t> b) {
  // Checks that the top two bits are zero, that the cookie sits at bytes 4 to 7, and that the
  // length field equals the bytes after the header and is a multiple of 4.
  return b.size() >= kHeaderSize && (b[0] & 0xC0) == 0 && get32(b, 4) == kMagicCookie &&
         get16(b, 2) == b.size() - kHeaderSize && (get16(b, 2) & 3) == 0;
}

std::vector<std::uint8_t> binding_request(const TxId& tx) {
  return header(kBindingRequest, 0, tx);
}

std::optional<TxId> parse_binding_request(std::span<const std::uint8_t> b) {
  // The size limit is checked first. Attributes are ignored, but walk must still find each one
  // inside the message.
  if (b.size() > kMaxRequest || !is_stun(b) || get16(b, 0) != kBindingRequest) return std::nullopt;
  if (!walk(b, [](std::uint16_t, std::span<const std::uint8_t>) {})) return std::nullopt;
  return tx_of(b);
}

std::vector<std::uint8_t> binding_success(const TxId& tx, const WireAddr& mapped) {
  const std::size_t ip_len = mapped.v6 ? 16 : 4;
  // The body is one attribute: a 4-byte attribute header, 4 bytes of reserved, family and port,
  // then the address. That makes 12 bytes for IPv4 and 24 for IPv6.
  auto out = header(kBindingSuccess, static_cast<std::uint16_t>(4 + 4 + ip_len), tx);
  put16(out, kXorMappedAddress);
  put16(out, static_cast<std::uint16_t>(4 + ip_len));
  out.push_back(0);
  out.push_back(mapped.v6 ? 0x02 : 0x01);
  // The port is XORed with the cookie's top 16 bits.
  put16(out, static_cast<std::uint16_t>(mapped.port ^ (kMagicCookie >> 16)));
  const auto key = xor_key(tx);
  for (std::size_t i = 0; i < ip_len; ++i) out.push_back(mapped.ip[i] ^ key[i]);
  return out;
}

std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> b) {
  if (!is_stun(b) || get16(b, 0) != kBindingSuccess) return std::nullopt;
  BindingSuccess r;
  r.tx = tx_of(b);
  bool found = false;
  const auto key = xor_key(r.tx);
  const bool ok = walk(b, [&](std::uint16_t type, std::span<const std::uint8_t> v) {
    // Only the first well-formed XOR-MAPPED-ADDRESS is taken. Later ones, and malformed ones, are
    // skipped without failing the message.
    if (found || type != kXorMappedAddress || v.size() < 4) return;
    const std::size_t ip_len = v[1] == 0x01 ? 4 : v[1] == 0x02 ? 16 : 0;
    if (ip_len == 0 || v.size() != 4 + ip_len) return;
    r.mapped.v6 = ip_len == 16;
    r.mapped.port = static_cast<std::uint16_t>(get16(v, 2) ^ (kMagicCookie >> 16));
    for (std::size_t i = 0; i < ip_len; ++i) r.mapped.ip[i] = v[4 + i] ^ key[i];
    found = true;
  });
  // A value running past the message, or no usable address at all, gives none.
  if (!ok || !found) return std::nullopt;
  return r;
}

}  // namespace mesh::direct::stun
