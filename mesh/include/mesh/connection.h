// A QUIC connection to a peer, and a handshake in progress. Handles are cheap to copy; copies
// share one connection, which lives on its endpoint's strand together with every other
// connection of that endpoint. Every member may be called from any thread; none blocks, and
// the waits complete on the waiting coroutine's own executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/keys.h"
#include "mesh/path.h"
#include "mesh/result.h"
#include "mesh/stream.h"

namespace mesh {

class ConnState;
struct UserRef;

// Why a connection ended.
struct CloseCause {
  enum class Kind {
    kPeerApplicationClose,  // the peer closed with an application error: `code`, `reason`
    kIdleTimeout,           // no packet within the idle timeout
    kLocalClose,            // closed here: `code`, `reason` are what was sent
    kOther,                 // transport error or close, stateless reset, failed handshake
  };
  Kind kind = Kind::kOther;
  std::uint64_t code = 0;  // up to 62 bits
  std::string reason;      // bytes

  friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

class Connection {
 public:
  // The negotiated application protocol (bytes, never empty).
  const std::string& alpn() const;
  // The peer's id, proven by the handshake.
  const EndpointId& remote_id() const;
  // True when this endpoint accepted the connection (the peer dialled).
  bool is_incoming() const;
  // The strand the connection's own work runs on (shared by every connection of its
  // endpoint). Streams are usable from any executor; a coroutine that moves much data over
  // them runs best here, where its waits complete without a hand-off between threads. Code
  // run here must not block: the connection's packets wait for it.
  asio::any_io_executor executor() const;

  // Closes with an application error `code` (below 2^62) and `reason` (bytes); returns at once.
  // Does nothing when the connection is already closing or closed.
  void close(std::uint64_t code, std::string reason) const;

  // Completes when the connection has ended, with the cause.
  asio::awaitable<CloseCause> closed() const;

  // The connection's paths and the selected one, as one consistent snapshot.
  PathSnapshot paths() const;
  // Path events from now on; the watch ends once the connection's state is gone.
  PathWatch watch_paths() const;

  // Opens a bidirectional stream, waiting while the peer's limit of open streams is reached.
  // Errc::kConnectionLost once the connection is gone.
  asio::awaitable<Result<BiStream>> open_bi() const;
  // The next bidirectional stream the peer opens; Errc::kConnectionLost once the connection is
  // closed.
  asio::awaitable<Result<BiStream>> accept_bi() const;

  friend bool operator==(const Connection& a, const Connection& b) { return a.state_ == b.state_; }

 private:
  friend class Handshake;
  Connection(std::shared_ptr<ConnState> state, std::shared_ptr<UserRef> ref)
      : state_(std::move(state)), ref_(std::move(ref)) {}

  std::shared_ptr<ConnState> state_;
  std::shared_ptr<UserRef> ref_;  // the last handle to go closes the connection with code 0
};

// A QUIC/TLS handshake in progress, from Endpoint::connect or Incoming::accept. Move-only.
// Dropping it before wait() has yielded the connection abandons the handshake.
class Handshake {
 public:
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  ~Handshake() = default;

  // Yields the connection once the handshake is complete and both after-handshake checks
  // accepted it; otherwise a failure (Errc::kHandshakeFailed, kRejectedAfterHandshake,
  // kClosedByPeer, kTimedOut, kEndpointClosed, ...). A second call yields the same outcome.
  asio::awaitable<Result<Connection>> wait();

  // How the connection ended, once it has (for example the peer's close after a failed wait).
  std::optional<CloseCause> close_cause() const;

 private:
  friend class Endpoint;
  friend class Incoming;
  friend class EndpointShell;
  Handshake(std::shared_ptr<ConnState> state, std::shared_ptr<UserRef> ref)
      : state_(std::move(state)), ref_(std::move(ref)) {}

  std::shared_ptr<ConnState> state_;
  std::shared_ptr<UserRef> ref_;
};

}  // namespace mesh
