// TLS 1.3 with raw Ed25519 keys for QUIC connections.
#include "crypto/tls.h"

#include <array>
#include <cstring>

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace mesh {
namespace {

// TLS 1.3 only, Ed25519 signatures, raw public keys for both sides; no middlebox compatibility
// mode inside QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK";

// gnutls_datum_t takes a non-const pointer and an unsigned size, so the pointer is cast and the
// size narrowed; the datum only points at the caller's bytes.
gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
  return {const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

}  // namespace

// The usual identity presents the key's own public key.
Result<std::shared_ptr<TlsIdentity>> TlsIdentity::make(const SecretKey& key) {
  return make_presenting(key.public_key(), key);
}

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::make_presenting(const EndpointId& presented,
                                                                  const SecretKey& key) {
  // Any early return drops `id`, whose destructor frees cred_ when it is set; fail releases only
  // the local gnutls objects.
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st pcert{};
  bool pcert_made = false;
  auto fail = [&]() -> Result<std::shared_ptr<TlsIdentity>> {
    if (pcert_made) gnutls_pcert_deinit(&pcert);
    // Until gnutls_pcert_import_rawpk succeeds, pub is still owned here and must be freed on its
    // own.
    if (pub != nullptr && !pcert_made) gnutls_pubkey_deinit(pub);
    if (priv != nullptr) gnutls_privkey_deinit(priv);
    return Errc::kBindFailed;
  };
  if (gnutls_certificate_allocate_credentials(&id->cred_) != 0) return fail();
  if (gnutls_privkey_init(&priv) != 0) return fail();
  const auto& pk = key.public_key().bytes();
  const auto seed = key.seed();
  gnutls_datum_t x = datum(pk.data(), pk.size());
  gnutls_datum_t k = datum(seed.data(), seed.size());
  // The seed serves as the raw Ed25519 private value and the public key as its x coordinate.
  if (gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    return fail();
  }
  if (gnutls_pubkey_init(&pub) != 0) return fail();
  // Presenting a key other than our own needs SKIP_KEY_CERT_MATCH, or gnutls would refuse a raw
  // key that does not match the private key.
  const bool is_own = presented == key.public_key();
  if (is_own) {
    if (gnutls_pubkey_import_privkey(pub, priv, 0, 0) != 0) return fail();
  } else {
    gnutls_datum_t px = datum(presented.bytes().data(), presented.bytes().size());
    if (gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &px, nullptr) != 0) {
      return fail();
    }
    gnutls_certificate_set_flags(id->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  }
  if (gnutls_pcert_import_rawpk(&pcert, pub, 0) != 0) return fail();
  pcert_made = true;  // pcert owns pub now
  // set_key takes priv and what pcert holds.
  if (gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, priv) != 0) return fail();
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<TlsSession> make_tls_session(bool is_server, const TlsIdentity& identity,
                                    const std::vector<std::string>& alpns,
                                    gnutls_certificate_verify_function* verify, void* ptr) {
  gnutls_session_t raw = nullptr;
  // Servers do not send session tickets on their own; both sides skip the EndOfEarlyData message,
  // which QUIC does not carry.
  const unsigned flags =
      is_server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_ENABLE_RAWPK)
                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK);
  if (gnutls_init(&raw, flags) != 0) return Errc::kInternal;
  // The raw session is handed to TlsSession before any step that can fail, so each later return
  // goes through it.
  TlsSession session(raw);
  const int configured = is_server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                   : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (configured != 0) return Errc::kInternal;
  if (gnutls_priority_set_direct(raw, kPriority, nullptr) != 0) return Errc::kInternal;
  if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, identity.credentials()) != 0) {
    return Errc::kInternal;
  }
  // Servers require a key from the client, so the client must present one for the verify callback
  // to see.
  if (is_server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(raw, verify);
  std::vector<gnutls_datum_t> protos;
  protos.reserve(alpns.size());
  for (const auto& a : alpns) {
    protos.push_back(datum(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  }
  // On the server our order of protocols wins, and a handshake with no common protocol fails.
  const unsigned alpn_flags =
      is_server ? (GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY) : 0;
  if (gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()),
                                alpn_flags) != 0) {
    return Errc::kInternal;
  }
  // ptr is stored on the session so callbacks can fetch it.
  gnutls_session_set_ptr(raw, ptr);
  return session;
}

std::optional<EndpointId> tls_peer_key(gnutls_session_t session) {
  // Only a raw public key from the peer is accepted; an X.509 certificate gives nullopt.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::nullopt;
  }
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  if (peers == nullptr || n == 0) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  std::optional<EndpointId> out;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  // The first peer entry is a DER public key; it must be Ed25519, and NO_LZ exports x without a
  // leading zero byte so it is the 32 bytes that from_bytes expects.
  if (gnutls_pubkey_import(pub, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
    // from_bytes also checks the length and point validity, so a bad key still gives nullopt.
    out = EndpointId::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
    // x.data is allocated by gnutls only after a successful export, so it is freed here and
    // nowhere else.
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

std::string tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  // When no protocol was negotiated the result is an empty string.
  if (gnutls_alpn_get_selected_protocol(session, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace mesh
