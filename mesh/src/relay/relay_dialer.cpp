// Relay URLs, and relay connections over TCP and TLS.
#include "relay/relay_dialer.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "mesh/url.h"

namespace mesh::relay {
namespace {

// A completion token that makes each co_await yield an (error_code, result) tuple instead of
// throwing.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The credentials, shared by the dialer and every connection it made.
using SharedCredentials = std::shared_ptr<const TlsCredentials>;

// Connecting moves through three members in turn (resolver, then socket, then TLS stream), and
// every wait runs on strand_, so close() can only run between those waits.
class TlsConnection final : public RelayConnection {
 public:
  TlsConnection(SharedCredentials credentials, RelayTarget target, asio::any_io_executor strand)
      : credentials_(std::move(credentials)),
        target_(std::move(target)),
        strand_(std::move(strand)) {}

  // The resolver and the socket are kept as members so that close() can cancel them while
  // connect() is suspended on them.
  asio::awaitable<std::error_code> connect() override {
    resolver_.emplace(strand_);
    auto [rec, endpoints] =
        co_await resolver_->async_resolve(target_.host, std::to_string(target_.port), as_tuple);
    // close() may have run during the wait; operation_aborted is returned even when the wait
    // itself succeeded.
    if (closed_) co_return asio::error::operation_aborted;
    if (rec) co_return rec;
    socket_.emplace(strand_);
    auto [cec, ep] = co_await asio::async_connect(*socket_, endpoints, as_tuple);
    if (closed_) co_return asio::error::operation_aborted;
    if (cec) co_return cec;
    auto session = client_session(credentials_->get(), target_.host);
    if (!session) co_return session.error();
    // The socket is moved into the stream and then reset, so close() shuts the stream rather than
    // an emptied socket.
    stream_ = std::make_unique<TlsStream>(std::move(*socket_), std::move(*session), target_.host);
    socket_.reset();
    co_return co_await stream_->handshake();
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (!stream_) co_return std::error_code(asio::error::not_connected);
    co_return co_await stream_->read_some(out);
  }

  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    if (!stream_) co_return std::error_code(asio::error::not_connected);
    co_return co_await stream_->write_all(bytes);
  }

  // The exporter comes from the TLS session, so it is none until the stream exists.
  std::optional<std::array<std::uint8_t, kExporterSize>> exporter() override {
    if (!stream_) return std::nullopt;
    return auth_exporter(stream_->session());
  }

  void close() override {
    // Set first, so that a connect() resumed by the cancellations below returns operation_aborted.
    closed_ = true;
    // Closes whichever step is in progress; the close error is ignored because nothing can act on
    // it.
    if (resolver_) resolver_->cancel();
    std::error_code ignored;
    if (socket_) socket_->close(ignored);
    if (stream_) stream_->close();
  }

 private:
  const SharedCredentials credentials_;
  const RelayTarget target_;
  const asio::any_io_executor strand_;
  std::optional<asio::ip::tcp::resolver> resolver_;
  std::optional<asio::ip::tcp::socket> socket_;  // until the TLS stream takes it
  std::unique_ptr<TlsStream> stream_;
  bool closed_ = false;
};

class TlsDialer final : public RelayDialer {
 public:
  // The credentials are put into a shared_ptr once, and each connection copies the pointer, so the
  // credentials outlive the dialer while any connection remains.
  explicit TlsDialer(TlsCredentials credentials)
      : credentials_(std::make_shared<const TlsCredentials>(std::move(credentials))) {}

  std::unique_ptr<RelayConnection> make(const RelayTarget& target,
                                        asio::any_io_executor strand) override {
    return std::make_unique<TlsConnection>(credentials_, target, std::move(strand));
  }

 private:
  const SharedCredentials credentials_;
};

}  // namespace

// Accepts only https URLs with a non-empty host. A bracketed address such as [::1] becomes ::1 for
// the resolver, a missing port becomes 443, and an empty path becomes "/".
std::optional<RelayTarget> relay_target(const std::string& url) {
  const auto u = Url::parse(url);
  if (!u || u->scheme() != "https" || !u->host() || u->host()->empty()) return std::nullopt;
  RelayTarget t;
  t.url = url;
  t.host = u->hostname();
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = u->port_or_default().value_or(443);
  t.path = u->pathname();
  if (t.path.empty()) t.path = "/";
  return t;
}

std::shared_ptr<RelayDialer> tls_dialer(TlsCredentials credentials) {
  return std::make_shared<TlsDialer>(std::move(credentials));
}

}  // namespace mesh::relay
