// The two halves of a bidirectional QUIC stream. Each half is move-only and may be used from
// any thread or executor; the stream itself lives on its connection's strand (its endpoint's),
// and write() and read() complete on the caller's own executor. Dropping a half releases it:
// a send half that was neither finished nor reset is finished, a receive half that was neither
// stopped, finished nor reset is stopped with code 0 (nothing happens once the connection is
// gone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "mesh/result.h"

namespace mesh {

class ConnState;
struct StreamState;

namespace detail {

enum class StreamHalf { kSend, kRecv };

// What either half holds, and how it is handed back to its connection when it is dropped or
// overwritten by a move. A moved-from half holds nothing and hands nothing back.
template <StreamHalf kHalf>
class StreamHandle {
 protected:
  StreamHandle(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream) noexcept;
  StreamHandle(StreamHandle&& other) noexcept;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  ~StreamHandle();

  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> stream_;

 private:
  void release();
};

}  // namespace detail

class SendStream : private detail::StreamHandle<detail::StreamHalf::kSend> {
 public:
  SendStream(SendStream&& other) noexcept;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  std::int64_t id() const;

  // Takes up to data.size() bytes (at least one when `data` is not empty), waiting while the
  // stream's send buffer is full because the peer's flow control holds data back. `data` must
  // stay valid until the write completes. Fails with Errc::kStreamStopped when the peer has
  // stopped the stream (its code: stop_code()), Errc::kStreamClosed after finish() or reset(),
  // Errc::kConnectionLost once the connection is gone.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data);

  // Takes all of `data` without copying it, waiting until the send buffer has room for all of
  // it (a buffer larger than the send buffer waits until that is empty). Returns data.size();
  // fails as write() does, and then the bytes are dropped.
  asio::awaitable<Result<std::size_t>> write_owned(std::vector<std::uint8_t> data);

  // Ends the stream after the bytes written so far; returns at once.
  void finish();
  // Abandons the stream with an application error `code`; returns at once.
  void reset(std::uint64_t code);

  // The peer's STOP_SENDING code, once it has arrived.
  std::optional<std::uint64_t> stop_code() const;

 private:
  friend class ConnState;
  SendStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream);
  // Waits until the send buffer has room for `want` bytes (or is empty, when `want` is more
  // than all of it), then reserves the room, at least `want` and at most `limit` bytes, and
  // returns how much; `spare` (when given) receives a used buffer to fill, if one is kept.
  asio::awaitable<Result<std::size_t>> reserve(std::size_t want, std::size_t limit,
                                               std::vector<std::uint8_t>* spare);
};

class RecvStream : private detail::StreamHandle<detail::StreamHalf::kRecv> {
 public:
  RecvStream(RecvStream&& other) noexcept;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  std::int64_t id() const;

  // The next bytes in stream order, at most `max_bytes` (above 0) and at least one; an empty
  // result is the end of the stream. Fails with Errc::kStreamReset when the peer reset the
  // stream (its code: reset_code()), Errc::kStreamClosed after stop(), Errc::kConnectionLost
  // once the connection is gone. Flow-control credit goes back to the peer as bytes are read.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::size_t max_bytes);

  // Asks the peer to stop sending, with an application error `code`; returns at once.
  void stop(std::uint64_t code);

  // The peer's RESET_STREAM code, once it has arrived.
  std::optional<std::uint64_t> reset_code() const;

 private:
  friend class ConnState;
  RecvStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream);
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace mesh
