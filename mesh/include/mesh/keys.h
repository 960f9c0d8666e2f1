// Ed25519 identities: the secret key an endpoint is bound with and the public key (`EndpointId`)
// that names an endpoint. Values only; safe to use from any thread. Secret bytes are zeroed as
// soon as they are handed on and never appear in any text this file produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mesh {

// True when the 32 bytes decode to a point of the Ed25519 curve under the decoding of RFC 8032
// section 5.1.3: y below 2^255-19, x^2 = (y^2-1)/(d*y^2+1) has a root, and x = 0 does not come
// with the sign bit set. Small-order and mixed-order points are valid under this rule.
[[nodiscard]] bool is_valid_public_key(std::span<const std::uint8_t, 32> bytes) noexcept;

// A 32-byte Ed25519 public key that passed is_valid_public_key: the id of an endpoint.
class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;

  // None unless `bytes` is 32 bytes long and a valid public key.
  [[nodiscard]] static std::optional<EndpointId> from_bytes(
      std::span<const std::uint8_t> bytes) noexcept;
  // None unless `text` is 64 lowercase hexadecimal digits of a valid public key.
  [[nodiscard]] static std::optional<EndpointId> from_hex(std::string_view text) noexcept;

  [[nodiscard]] const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // 64 lowercase hexadecimal digits. Allocates: not for use inside C callbacks.
  [[nodiscard]] std::string to_hex() const;
  // The first 4 bytes as 8 lowercase hexadecimal digits, the form log entries use. Allocates.
  [[nodiscard]] std::string short_hex() const;

  // Checks a 64-byte Ed25519 signature of `message` made with this key.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t, 64> signature) const noexcept;

  friend bool operator==(const EndpointId&, const EndpointId&) = default;
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  friend class SecretKey;
  explicit EndpointId(const std::array<std::uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}

  std::array<std::uint8_t, kSize> bytes_;
};

// An Ed25519 signing key. Move-only; the destructor and every move zero the secret bytes they
// leave behind, so one live copy exists at a time.
class SecretKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // The key whose 32-byte seed is `seed` (RFC 8032 private key). The caller zeroes its seed.
  [[nodiscard]] static SecretKey from_seed(std::span<const std::uint8_t, kSeedSize> seed) noexcept;
  // A fresh random key.
  [[nodiscard]] static SecretKey generate() noexcept;

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // The verifying key: the endpoint's id.
  [[nodiscard]] const EndpointId& public_key() const noexcept { return public_key_; }
  // The 32-byte seed, borrowed for handing to a TLS key import; do not keep a copy.
  [[nodiscard]] std::span<const std::uint8_t, kSeedSize> seed() const noexcept {
    return std::span<const std::uint8_t, kSeedSize>(secret_.data(), kSeedSize);
  }
  // Signs `message`.
  [[nodiscard]] std::array<std::uint8_t, kSignatureSize> sign(
      std::span<const std::uint8_t> message) const noexcept;

 private:
  SecretKey() noexcept;

  std::array<std::uint8_t, 64> secret_;  // seed followed by the public key, as libsodium keeps it
  EndpointId public_key_;
};

// Decodes a secret key given as base64url text without padding (43 characters for 32 bytes),
// under the strict rules of base64url_decode. Whatever the outcome, every byte of the text's
// allocated storage is zeroed and the text is left empty; the decoded bytes are zeroed after the
// key is made. None for any text that does not decode to exactly 32 bytes.
[[nodiscard]] std::optional<SecretKey> decode_secret_key(std::string&& text) noexcept;

}  // namespace mesh

template <>
struct std::hash<mesh::EndpointId> {
  // Keyed with a per-process random key, so peers cannot choose ids that collide in a table.
  std::size_t operator()(const mesh::EndpointId& id) const noexcept;
};
