// TLS over TCP with GnuTLS on a non-blocking descriptor, driven by asio readiness waits.
#include "relay/tls_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "lorquin/error_category.h"

namespace mesh::relay {
namespace {

// GnuTLS's default priorities with every protocol version removed except TLS 1.3.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Socket reads ask for one full record at first; while each read fills what it asked for, the
// next asks for twice as much, up to kMaxRead, so a busy stream takes many records per system
// call. A read that brings no more than one record starts again from one record, and a stream
// waits with that much room only.
constexpr std::size_t kRecordRead = 16 * 1024 + 64;
// Starting from 16448 bytes, full reads grow the request to 32896, then 65792, then 131584, where
// it stays.
constexpr std::size_t kMaxRead = 8 * kRecordRead;
// Ciphertext made by writes goes out once this much has gathered, or at the end of a write.
constexpr std::size_t kFlushBytes = 128 << 10;

// Both codes mean "try again once more bytes can move", not failure.
bool would_block(long r) { return r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED; }

Result<TlsSession> make_session(unsigned flags, gnutls_certificate_credentials_t cred) {
  gnutls_session_t raw = nullptr;
  // GNUTLS_NONBLOCK makes GnuTLS return GNUTLS_E_AGAIN instead of waiting on the transport.
  // Session tickets are turned off.
  if (int r = gnutls_init(&raw, flags | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS); r != 0) {
    return gnutls_error(r);
  }
  TlsSession s(raw);
  const char* err = nullptr;
  if (int r = gnutls_priority_set_direct(raw, kPriority, &err); r != 0) return gnutls_error(r);
  if (int r = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred); r != 0) {
    return gnutls_error(r);
  }
  return s;
}

}  // namespace

// A function-local static is initialised once, even with concurrent callers.
const std::error_category& gnutls_category() noexcept {
  static const lorquin::ErrorCategory category("gnutls", gnutls_strerror);
  return category;
}

Result<TlsCredentials> client_credentials() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&raw); r != 0) return gnutls_error(r);
  TlsCredentials cred(raw);
  // A non-empty SSL_CERT_FILE replaces the system trust store.
  const char* file = std::getenv("SSL_CERT_FILE");
  const int n = file != nullptr && *file != '\0'
                    ? gnutls_certificate_set_x509_trust_file(raw, file, GNUTLS_X509_FMT_PEM)
                    : gnutls_certificate_set_x509_system_trust(raw);
  // Both calls return the number of certificates loaded, so only a negative value is an error and
  // an empty store still succeeds.
  if (n < 0) return gnutls_error(n);
  return cred;
}

Result<TlsCredentials> server_credentials(const std::string& cert_file,
                                          const std::string& key_file) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int r = gnutls_certificate_allocate_credentials(&raw); r != 0) return gnutls_error(r);
  TlsCredentials cred(raw);
  if (int r = gnutls_certificate_set_x509_key_file(raw, cert_file.c_str(), key_file.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
      r < 0) {
    return gnutls_error(r);
  }
  return cred;
}

Result<TlsSession> client_session(gnutls_certificate_credentials_t cred,
                                  const std::string& host) {
  auto s = make_session(GNUTLS_CLIENT, cred);
  if (!s) return s;
  std::error_code ec;
  // If `host` parses as an IP literal, no server name is sent.
  asio::ip::make_address(host, ec);
  if (ec) {  // a DNS name: name it to the server
    if (int r = gnutls_server_name_set(s->get(), GNUTLS_NAME_DNS, host.data(), host.size());
        r != 0) {
      return gnutls_error(r);
    }
  }
  return s;
}

Result<TlsSession> server_session(gnutls_certificate_credentials_t cred) {
  return make_session(GNUTLS_SERVER, cred);
}

std::optional<std::array<std::uint8_t, kExporterSize>> auth_exporter(gnutls_session_t session) {
  std::array<std::uint8_t, kExporterSize> out{};
  // The exporter uses kExporterLabel with no context value. Any nonzero return gives nullopt.
  if (gnutls_prf_rfc5705(session, kExporterLabel.size(), kExporterLabel.data(), 0, nullptr,
                         out.size(), reinterpret_cast<char*>(out.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsSession session, std::string verify_host)
    : socket_(std::move(socket)),
      session_(std::move(session)),
      read_size_(kRecordRead),
      verify_host_(std::move(verify_host)) {
  // With an empty verify_host_, this constructor asks for no certificate verification on the
  // session.
  if (!verify_host_.empty()) gnutls_session_set_verify_cert(session_.get(), verify_host_.c_str(), 0);
  std::error_code ec;
  // Nagle's delay is turned off. A failure to set the option is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // GnuTLS keeps `this` and casts it back in pull, push and pull_timeout, so the stream must stay
  // at this address for the session's life.
  gnutls_transport_set_ptr(session_.get(), this);
  gnutls_transport_set_pull_function(session_.get(), &TlsStream::pull);
  gnutls_transport_set_push_function(session_.get(), &TlsStream::push);
  gnutls_transport_set_pull_timeout_function(session_.get(), &TlsStream::pull_timeout);
  // Zero turns off GnuTLS's own handshake timeout.
  gnutls_handshake_set_timeout(session_.get(), 0);  // the callers keep their own deadlines
}

ssize_t TlsStream::pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* self = static_cast<TlsStream*>(p);
  // pull serves only bytes already read by fill(). Empty input makes GnuTLS return GNUTLS_E_AGAIN,
  // which sends the callers to fill().
  if (self->in_.empty()) {
    gnutls_transport_set_errno(self->session_.get(), EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(self->in_.size(), size);
  std::memcpy(data, self->in_.data().data(), n);
  self->in_.consume(n);
  return static_cast<ssize_t>(n);
}

ssize_t TlsStream::push(gnutls_transport_ptr_t p, const void* data, size_t size) {
  auto* self = static_cast<TlsStream*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  // push never blocks. Ciphertext only gathers in out_ until flush() writes it.
  self->out_.insert(self->out_.end(), b, b + size);
  return static_cast<ssize_t>(size);
}

int TlsStream::pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
  auto* self = static_cast<TlsStream*>(p);
  // Reports whether data is ready at once, without waiting, regardless of the timeout asked.
  return self->in_.empty() ? 0 : 1;
}

asio::awaitable<std::error_code> TlsStream::fill() {
  const std::size_t want = read_size_;
  // Back at one record, a buffer left large by a busy stream is released if it is empty.
  if (want == kRecordRead) in_.release_if_empty(want);  // what a busy stream had grown to
  const auto room = in_.prepare(want);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
  in_.commit(n);
  // With want = 32896, a full read moves to 65792. A read of 20000 (more than one record) keeps
  // 32896, and a read of 10000 drops to 16448.
  read_size_ = n == want ? std::min(2 * want, kMaxRead) : n > kRecordRead ? want : kRecordRead;
  if (ec) co_return ec;
  co_return std::error_code();
}

asio::awaitable<std::error_code> TlsStream::flush() {
  while (!out_.empty()) {
    // The swap leaves out_ empty to gather new ciphertext while writing_ is on the wire. The loop
    // runs until out_ stays empty.
    writing_.swap(out_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(writing_),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    writing_.clear();
    if (ec) co_return ec;
  }
  // A write buffer grown past 256 KiB is freed.
  if (writing_.capacity() > (256 << 10)) writing_ = {};
  co_return std::error_code();
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  for (;;) {
    if (closed_) co_return std::error_code(asio::error::operation_aborted);
    const int r = gnutls_handshake(session_.get());
    // Each handshake step may produce messages, so they are flushed before its result is judged.
    if (auto ec = co_await flush()) co_return ec;
    if (r == 0) co_return std::error_code();
    // Non-fatal GnuTLS errors repeat the step.
    if (!would_block(r) && gnutls_error_is_fatal(r) != 0) co_return gnutls_error(r);
    // Direction 0 means GnuTLS was waiting to read. Otherwise its output was just flushed and the
    // step is simply retried.
    if (gnutls_record_get_direction(session_.get()) == 0) {
      if (auto ec = co_await fill()) co_return ec;
    }
  }
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (closed_) co_return std::error_code(asio::error::operation_aborted);
    const auto r = gnutls_record_recv(session_.get(), out.data(), out.size());
    if (r > 0) co_return static_cast<std::size_t>(r);
    // Zero is the peer's orderly TLS close, reported as eof.
    if (r == 0) co_return std::error_code(asio::error::eof);
    if (!would_block(r)) co_return gnutls_error(static_cast<int>(r));
    if (auto ec = co_await fill()) co_return ec;
  }
}

Result<std::size_t> TlsStream::read_buffered(std::span<std::uint8_t> out) {
  if (closed_) return std::error_code(asio::error::operation_aborted);
  // With no raw bytes and no decrypted data pending, this returns 0 without touching the socket.
  if (in_.empty() && gnutls_record_check_pending(session_.get()) == 0) return std::size_t{0};
  const auto r = gnutls_record_recv(session_.get(), out.data(), out.size());
  if (r > 0) return static_cast<std::size_t>(r);
  if (r == 0) return std::error_code(asio::error::eof);
  if (would_block(r)) return std::size_t{0};
  return gnutls_error(static_cast<int>(r));
}

std::span<const std::uint8_t> Record::data() const {
  gnutls_datum_t d{};
  gnutls_packet_get(packet_.get(), &d, nullptr);
  return {d.data, d.size};
}

Result<Record> TlsStream::recv_record() {
  gnutls_packet_t p = nullptr;
  // Returns a record when one is ready, an empty Record when more bytes are needed, and eof or an
  // error otherwise. The packet is freed whenever no Record takes it.
  const auto r = gnutls_record_recv_packet(session_.get(), &p);
  if (r > 0) return Record(p);
  if (p != nullptr) gnutls_packet_deinit(p);
  if (r == 0) return std::error_code(asio::error::eof);
  if (would_block(r)) return Record();
  return gnutls_error(static_cast<int>(r));
}

asio::awaitable<Result<Record>> TlsStream::read_record() {
  for (;;) {
    if (closed_) co_return std::error_code(asio::error::operation_aborted);
    auto r = recv_record();
    // An error or a non-empty record ends the wait. An empty Record means another socket read is
    // needed.
    if (!r || *r) co_return std::move(r);
    if (auto ec = co_await fill()) co_return ec;
  }
}

Result<Record> TlsStream::read_buffered_record() {
  if (closed_) return std::error_code(asio::error::operation_aborted);
  if (in_.empty() && gnutls_record_check_pending(session_.get()) == 0) return Record();
  return recv_record();
}

asio::awaitable<std::error_code> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_) co_return std::error_code(asio::error::operation_aborted);
    const auto r = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
    // A would-block result sends nothing, but still reaches the flush check below.
    if (r < 0 && !would_block(r)) co_return gnutls_error(static_cast<int>(r));
    if (r > 0) bytes = bytes.subspan(static_cast<std::size_t>(r));
    // Sent in pieces of a few records, so the buffer stays small for a large write.
    if (out_.size() >= kFlushBytes || bytes.empty()) {
      if (auto ec = co_await flush()) co_return ec;
    }
  }
  co_return std::error_code();
}

void TlsStream::close() {
  // closed_ makes every read and write loop return operation_aborted on its next pass. Shutdown
  // and close errors are ignored.
  closed_ = true;
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace mesh::relay
