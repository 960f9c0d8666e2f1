// TLS 1.3 inside QUIC with RFC 7250 raw Ed25519 public keys (GnuTLS): an endpoint's
// credentials and the sessions of its connections. A TlsIdentity is immutable once made and
// shared by every connection of the endpoint; a session belongs to one connection's strand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "mesh/keys.h"
#include "mesh/result.h"

namespace mesh {

class TlsIdentity {
 public:
  // Credentials presenting `key`'s public key and proving it with `key`.
  static Result<std::shared_ptr<TlsIdentity>> make(const SecretKey& key);
  // Credentials presenting `presented` while signing with `signer`: what an impostor holding
  // another key would do. For tests of the peer's signature check.
  static Result<std::shared_ptr<TlsIdentity>> make_presenting(const EndpointId& presented,
                                                              const SecretKey& signer);

  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();

  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// A session for QUIC (client or server) with `alpns` in preference order, whose verify
// function is `verify`; `ptr` becomes the session pointer (the ngtcp2 crypto connection ref).
// The server takes the ALPN by its own order and fails the handshake without an overlap.
Result<TlsSession> make_tls_session(bool is_server, const TlsIdentity& identity,
                                    const std::vector<std::string>& alpns,
                                    gnutls_certificate_verify_function* verify, void* ptr);

// The peer's proven raw Ed25519 public key, during or after the handshake; none when the peer
// presented anything else.
std::optional<EndpointId> tls_peer_key(gnutls_session_t session);

// The negotiated ALPN, empty when none.
std::string tls_selected_alpn(gnutls_session_t session);

}  // namespace mesh
