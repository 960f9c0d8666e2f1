// The library's error category.
#include "mesh/result.h"

#include "lorquin/error_category.h"

namespace mesh {
namespace {

const char* message_of(int ev) {
  // Maps a value of the category to its text; an int that names no Errc enumerator falls out of
  // the switch.
  switch (static_cast<Errc>(ev)) {
    case Errc::kBindFailed: return "a required socket could not be bound";
    case Errc::kEndpointClosed: return "the endpoint is closed";
    case Errc::kRejectedBeforeConnect: return "rejected by the before-connect check";
    case Errc::kNoUsableAddress: return "no usable address for the peer";
    case Errc::kHandshakeFailed: return "the handshake failed";
    case Errc::kRejectedAfterHandshake: return "rejected by the after-handshake check";
    case Errc::kClosedByPeer: return "closed by the peer";
    case Errc::kTimedOut: return "timed out";
    case Errc::kAbandoned: return "abandoned";
    case Errc::kInternal: return "internal QUIC or TLS failure";
    case Errc::kCancelled: return "cancelled";
    case Errc::kConnectionLost: return "the connection is gone";
    case Errc::kStreamStopped: return "the peer stopped the stream";
    case Errc::kStreamReset: return "the peer reset the stream";
    case Errc::kStreamClosed: return "the stream half is closed";
  }
  // Reached for any unnamed value, so the message is never null.
  return "unknown mesh error";
}

}  // namespace

// A function-local static is built once, on first call, and the same object is returned every
// time, which std::error_code relies on since categories compare by address.
const std::error_category& mesh_category() noexcept {
  static const lorquin::ErrorCategory category("mesh", message_of);
  return category;
}

}  // namespace mesh
