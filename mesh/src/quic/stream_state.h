// One bidirectional stream of a connection. Fields marked strand belong to the connection's
// strand; the others are guarded by the connection's cond().mutex(), which the stream's
// waiters wait on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace mesh {

// Received bytes not yet read, in stream order, kept in blocks that packets fill one after
// another: one allocation per block, not per packet. Blocks grow with what is buffered, from
// kMinBlock to kBlock bytes, so a trickle does not hold large blocks; a few emptied blocks are
// kept for reuse, since fresh memory costs a page fault per page on first touch.
class RxBuffer {
 public:
  static constexpr std::size_t kMinBlock = 4 * 1024;
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kMaxSpare = 4;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    size_ += len;
    if (!pieces_.empty()) {
      auto& last = pieces_.back();
      const std::size_t n = std::min(last.capacity() - last.size(), len);
      last.insert(last.end(), data, data + n);
      data += n;
      len -= n;
    }
    if (len == 0) return;
    auto& block = pieces_.emplace_back();
    const std::size_t want = std::max(len, std::clamp(size_, kMinBlock, kBlock));
    if (!spare_.empty() && spare_.back().capacity() >= want) {
      block = std::move(spare_.back());
      spare_.pop_back();
    } else {
      block.reserve(want);
    }
    block.insert(block.end(), data, data + len);
  }
  void clear() {
    pieces_.clear();
    front_used_ = size_ = 0;
  }
  // Removes and returns the first min(n, size()) bytes.
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_);
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
      auto& p = pieces_.front();
      const std::size_t len = std::min(n - out.size(), p.size() - front_used_);
      const auto from = p.begin() + static_cast<std::ptrdiff_t>(front_used_);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(len));
      front_used_ += len;
      if (front_used_ == p.size()) {
        if (spare_.size() < kMaxSpare && p.capacity() == kBlock) {
          p.clear();
          spare_.push_back(std::move(p));
        }
        pieces_.pop_front();
        front_used_ = 0;
      }
    }
    size_ -= n;
    return out;
  }

 private:
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t front_used_ = 0;  // bytes of pieces_.front() already taken
  std::size_t size_ = 0;
};

// Bytes a send half buffers (written, not yet acknowledged) before write() waits: a full
// window of the largest stream windows in use (4 MiB) stays in flight, so one stream can keep
// a fast path busy.
inline constexpr std::uint64_t kSendBufferBytes = 4 << 20;

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

  const std::int64_t id;

  // Send side, strand: data handed to ngtcp2 stays here until acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t queued_end = 0;   // offset after the last queued byte
  std::uint64_t sent_offset = 0;  // next offset to hand to ngtcp2
  bool fin_queued = false;        // finish() reached the strand
  bool fin_sent = false;
  bool write_shut = false;        // reset here, stopped by the peer or closed: send nothing more

  // Receive side, guarded: bytes read and not yet credited back to the peer, and whether a
  // hand-over of them to the strand is pending.
  std::uint64_t credit = 0;
  bool credit_posted = false;

  // Send side, guarded.
  std::uint64_t buffered = 0;                // accepted by write(), not yet acknowledged
  // Acknowledged chunks kept for write() to fill again: fresh large buffers cost a page fault
  // per page on first touch.
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  static constexpr std::size_t kMaxSpareChunks = 4;
  bool send_closed = false;                  // finish() or reset() was called
  std::optional<std::uint64_t> stop_code;    // the peer's STOP_SENDING

  // Receive side, guarded.
  RxBuffer rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool rx_stopped = false;                  // stop() was called

  bool closed = false;  // guarded: ngtcp2 has closed the stream
};

}  // namespace mesh
