// A peer-to-peer endpoint: bound UDP sockets, an Ed25519 identity, incoming attempts and
// outgoing connects over QUIC. Endpoint handles are cheap to copy and share one endpoint;
// every member may be called from any thread and from other io_contexts.
//
// Threads: the library runs the endpoint's sockets and every one of its connections on one
// strand of the executor given to bind(); Connection::executor() is that strand. Handles of
// every kind (endpoint, attempt, handshake, connection, stream halves) are usable from any
// thread and executor; every wait they offer completes on the executor of the coroutine that
// waits, posted there, never run inline on the endpoint's strand.
//
// Shutdown: close() closes every connection (application code 0, reason "normal", unless a
// close was already sent), waits until each is gone, closes the sockets, ends the accept queue
// and the address watch, then completes. Dropping the last handle starts the same close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/address.h"
#include "mesh/connection.h"
#include "mesh/keys.h"
#include "mesh/result.h"
#include "mesh/settings.h"

namespace mesh {

class EndpointShell;
class AttemptState;
class WatchState;

// An incoming connection attempt, taken from Endpoint::accept before any handshake work is
// done. Move-only; dropping it refuses the attempt (CONNECTION_REFUSED).
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Where the attempt came from.
  const TransportAddr& remote_addr() const;
  // True when the attempt carries a valid address-validation token (it answers our Retry).
  bool is_validated() const;

  // Answers with a stateless QUIC Retry; a client that proves its address comes back as a new,
  // validated attempt. When the attempt already answers a Retry nothing is sent and the
  // attempt is handed back.
  [[nodiscard]] std::optional<Incoming> retry() &&;
  // Answers with a stateless CONNECTION_REFUSED (0x2).
  void refuse() &&;
  // Starts the server handshake, or fails at once (for example when the endpoint is closed).
  [[nodiscard]] Result<Handshake> accept() &&;

 private:
  friend class EndpointShell;
  explicit Incoming(std::shared_ptr<AttemptState> state);
  std::shared_ptr<AttemptState> state_;
};

// A watch of an endpoint's own address set.
class AddressWatch {
 public:
  // The current value.
  AddrSet get() const;
  // Waits for a value other than the one last returned by get() or next(); none once the
  // endpoint is closed, and on every later call.
  asio::awaitable<std::optional<AddrSet>> next();

 private:
  friend class Endpoint;
  explicit AddressWatch(std::shared_ptr<WatchState> state);
  std::shared_ptr<WatchState> state_;
  std::uint64_t seen_ = 0;
};

class Endpoint {
 public:
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;

  // Binds the sockets of `settings` and makes the endpoint, whose sockets and connections run
  // on one strand of `executor` (an io_context's). Errc::kBindFailed when a required socket
  // cannot be bound.
  static asio::awaitable<Result<Endpoint>> bind(asio::any_io_executor executor,
                                                EndpointSettings settings);

  // The endpoint's id: the public key of its secret key.
  const EndpointId& public_key() const;
  // The bound IP socket addresses, with the ports the system chose, in settings order.
  std::vector<IpAddr> local_addrs() const;
  // A watch of the endpoint's own address set.
  AddressWatch watch_addr() const;

  // The next incoming attempt, one at a time; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept() const;

  // Runs the before-connect check, then starts the client handshake towards `peer`, proposing
  // `alpn` first and offering `further_alpns` after it. Errc::kRejectedBeforeConnect when the
  // check rejects; Errc::kNoUsableAddress when no address of `peer` can be reached.
  asio::awaitable<Result<Handshake>> connect(PeerAddr peer, std::string alpn,
                                             std::vector<std::string> further_alpns) const;

  // Closes the endpoint (see the file comment); completes when that is done.
  asio::awaitable<void> close() const;

 private:
  friend class EndpointShell;
  struct Handle;
  explicit Endpoint(std::shared_ptr<Handle> handle);
  std::shared_ptr<Handle> handle_;
};

}  // namespace mesh
