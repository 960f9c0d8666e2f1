// Error values of the peer-to-peer endpoint library, and the Result<T> its operations return.
// Values only; safe to use from any thread.
#pragma once

#include <system_error>
#include <type_traits>

#include "lorquin/result.h"

namespace mesh {

// Why an operation of the library failed. Every value is distinct, so a caller can tell, say,
// a rejection by its own before-connect check apart from every other connect failure.
enum class Errc {
  kBindFailed = 1,            // a required socket could not be bound, or the key was unusable
  kEndpointClosed,            // the endpoint is closed or closing
  kRejectedBeforeConnect,     // the endpoint's before-connect check rejected the connect
  kNoUsableAddress,           // the peer address holds no address this endpoint can reach
  kHandshakeFailed,           // the QUIC/TLS handshake failed (identity, ALPN, transport)
  kRejectedAfterHandshake,    // this endpoint's after-handshake check rejected the connection
  kClosedByPeer,              // the peer closed or refused the connection during the handshake
  kTimedOut,                  // the handshake or the connection's idle timer expired
  kAbandoned,                 // the handshake was dropped or the connection closed locally
  kInternal,                  // the QUIC or TLS library failed unexpectedly
  kCancelled,                 // the wait was cancelled
  kConnectionLost,            // the connection is closed or gone
  kStreamStopped,             // the peer stopped the stream (STOP_SENDING)
  kStreamReset,               // the peer reset the stream (RESET_STREAM)
  kStreamClosed,              // this half was already finished, reset or stopped here
};

const std::error_category& mesh_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), mesh_category()};
}

// A value or an error: the one Result<T> every program and library here shares. A
// default-constructed result holds an error (state_not_recoverable); asio's co_spawn makes one
// only for a coroutine that ended by an exception, and hands that exception over with it.
template <typename T>
using Result = lorquin::Result<T>;

}  // namespace mesh

template <>
struct std::is_error_code_enum<mesh::Errc> : std::true_type {};
