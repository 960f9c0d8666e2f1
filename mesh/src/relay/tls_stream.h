// TLS over one TCP socket with GnuTLS, for relay links (the library's client side and the relay
// server): GnuTLS reads records from, and writes them to, buffers of the stream, which asio's
// own reads and writes fill and drain. (Waiting for readiness and letting GnuTLS read the
// descriptor itself loses wake-ups: asio's reactor is edge-triggered, and data that arrives
// between GnuTLS's EAGAIN and the start of the wait never wakes it.) Every call on one stream
// must come from one strand: a GnuTLS session may be used by one thread at a time, and a reader
// and a writer coroutine of the same strand interleave only at their waits. Only handshake()
// and write_all() send; what a read makes GnuTLS send (a key update) goes with the next write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <gnutls/gnutls.h>

#include "crypto/tls.h"
#include "mesh/result.h"
#include "relay/byte_buffer.h"
#include "relay/relay_frame.h"

namespace mesh::relay {

// One record's plaintext as GnuTLS decrypted it, read without copying it out.
struct RecordDeleter {
  void operator()(gnutls_packet_t p) const { gnutls_packet_deinit(p); }
};
class Record {
 public:
  Record() = default;
  explicit Record(gnutls_packet_t p) : packet_(p) {}
  explicit operator bool() const { return packet_ != nullptr; }
  std::span<const std::uint8_t> data() const;

 private:
  std::unique_ptr<std::remove_pointer_t<gnutls_packet_t>, RecordDeleter> packet_;
};

// GnuTLS error codes as std::error_code values.
const std::error_category& gnutls_category() noexcept;
inline std::error_code gnutls_error(int code) { return {code, gnutls_category()}; }

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using TlsCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

// Client credentials trusting the file SSL_CERT_FILE names when that is set, else the system's
// certificate store.
Result<TlsCredentials> client_credentials();
// Server credentials from PEM files of a certificate chain and its private key.
Result<TlsCredentials> server_credentials(const std::string& cert_file,
                                          const std::string& key_file);

// A client session naming `host` (a DNS name or an IP address, without brackets) to the server,
// or a server session. TLS 1.3 only. The client's certificate check is set up by the TlsStream
// the session goes to, which keeps the host name for as long as GnuTLS needs it.
Result<TlsSession> client_session(gnutls_certificate_credentials_t cred, const std::string& host);
Result<TlsSession> server_session(gnutls_certificate_credentials_t cred);

// The session's exporter output for kExporterLabel: what binds a client's proof to this session.
std::optional<std::array<std::uint8_t, kExporterSize>> auth_exporter(gnutls_session_t session);

class TlsStream {
 public:
  // Takes the connected socket and the session, which from now on reads and writes it. A client
  // passes the host its server's certificate must be valid for (checked during the handshake,
  // against the credentials' trusted authorities); a server passes nothing.
  TlsStream(asio::ip::tcp::socket socket, TlsSession session, std::string verify_host = {});
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::awaitable<std::error_code> handshake();
  // Some plaintext (one record at most); asio::error::eof at the peer's end.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Some plaintext (one record at most) from what was already read off the socket, without
  // waiting: 0 when no whole record is there; asio::error::eof at the peer's end.
  Result<std::size_t> read_buffered(std::span<std::uint8_t> out);
  // The plaintext of the next record, or what is left of one a read_some() began;
  // asio::error::eof at the peer's end.
  asio::awaitable<Result<Record>> read_record();
  // The same from what was already read off the socket, without waiting: an empty Record when
  // no whole record is there.
  Result<Record> read_buffered_record();
  // All of `bytes`.
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes);

  // Closes the socket: waits in progress complete with an error. The session stays until the
  // stream goes.
  void close();

  gnutls_session_t session() const { return session_.get(); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  // One record from what GnuTLS has read: an empty Record when that needs more ciphertext.
  Result<Record> recv_record();
  // Reads more ciphertext into in_; an error at the end or on failure.
  asio::awaitable<std::error_code> fill();
  // Writes out all of out_.
  asio::awaitable<std::error_code> flush();

  asio::ip::tcp::socket socket_;
  TlsSession session_;
  ByteBuffer in_;  // ciphertext read, not yet taken by GnuTLS
  std::size_t read_size_;  // what the next socket read asks for
  std::vector<std::uint8_t> out_;      // ciphertext GnuTLS made, not yet written
  std::vector<std::uint8_t> writing_;  // what flush() is writing
  const std::string verify_host_;  // GnuTLS refers to it during handshakes
  // Once closed, GnuTLS is never called again: its descriptor number may already belong to
  // another socket.
  bool closed_ = false;
};

}  // namespace mesh::relay
