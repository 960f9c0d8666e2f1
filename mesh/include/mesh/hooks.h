// The hook object of an endpoint: a check before every outgoing connection attempt and a check
// after every completed handshake, incoming and outgoing alike. The library calls both on the
// strand of the connection concerned; an implementation must not block.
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

  // Debug text naming the hook.
  virtual std::string format() const = 0;

  // Runs first in every connect, with the peer address and the proposed ALPN (bytes). False
  // rejects: the connect fails with Errc::kRejectedBeforeConnect and nothing is sent.
  virtual asio::awaitable<bool> before_connect(PeerAddr remote, std::string alpn) = 0;

  // Runs once the handshake of a connection is complete and the peer's key is proven.
  virtual asio::awaitable<HandshakeVerdict> after_handshake(ConnectionInfo info) = 0;
};

}  // namespace mesh
