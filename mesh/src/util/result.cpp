// The library's error category.
#include "mesh/result.h"

#include <string>

namespace mesh {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "mesh"; }
  std::string message(int ev) const override {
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
    return "unknown mesh error";
  }
};

}  // namespace

const std::error_category& mesh_category() noexcept {
  static const Category category;
  return category;
}

}  // namespace mesh
