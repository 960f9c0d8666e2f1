// Error values of the peer-to-peer endpoint library and the small Result<T> its operations
// return. Values only; safe to use from any thread.
#pragma once

#include <cassert>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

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

// A value or an error. g++ 12 has no std::expected in C++20.
template <typename T>
class [[nodiscard]] Result {
 public:
  // An Errc::kInternal error: asio's co_spawn needs results it can default-construct.
  Result() : v_(make_error_code(Errc::kInternal)) {}
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(std::error_code ec) : v_(ec) { assert(ec); }  // NOLINT
  Result(Errc e) : v_(make_error_code(e)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // The error; an empty code when the result holds a value.
  std::error_code error() const noexcept {
    return ok() ? std::error_code() : std::get<1>(v_);
  }

 private:
  std::variant<T, std::error_code> v_;
};

}  // namespace mesh

template <>
struct std::is_error_code_enum<mesh::Errc> : std::true_type {};
