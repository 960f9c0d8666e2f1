// The hook object of an endpoint: a check before every outgoing connection attempt and a check
// after every completed handshake, incoming and outgoing alike. The library runs every
// connection of an endpoint on the endpoint's one strand (the path layer's); after_handshake is a
// coroutine run on that strand and before_connect one run inside connect() on the caller's
// executor. A hook must not block: a blocked after_handshake stalls every connection of its
// endpoint. One hook object serves them all, so state it shares needs its own lock.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "mesh/address.h"
#include "mesh/keys.h"

namespace mesh {

// What a handshaken connection is, as the after-handshake check sees it.
struct ConnectionInfo {
  std::string alpn;  // the negotiated application protocol (bytes)
  EndpointId remote_id;
};

// Outcome of the after-handshake check. A rejection closes the connection with the
// application error `code` and `reason` (bytes), and its handshake result is a failure.
struct HandshakeVerdict {
  bool accept = true;
  std::uint64_t code = 0;
  std::string reason;

  static HandshakeVerdict accepted() { return {}; }
  static HandshakeVerdict rejected(std::uint64_t code, std::string reason) {
    return {false, code, std::move(reason)};
  }
};

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Runs first in every connect, with the peer address and the proposed ALPN (bytes), inside
  // the connect call's own coroutine (on the caller's executor), before any connection exists.
  // False rejects: the connect fails with Errc::kRejectedBeforeConnect and nothing is sent.
  virtual asio::awaitable<bool> before_connect(PeerAddr remote, std::string alpn) = 0;

  // Runs once the handshake of a connection is complete and the peer's key is proven, as a
  // coroutine spawned on the endpoint's strand; the connection waits for the verdict.
  virtual asio::awaitable<HandshakeVerdict> after_handshake(ConnectionInfo info) = 0;
};

}  // namespace mesh
