// A byte buffer for reading a stream: bytes are read into room at its end and taken from its
// front. Taking moves nothing (the front advances; what is left moves down only when room is
// made), and the room a read is given is not zero-filled first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace mesh::relay {

class ByteBuffer {
 public:
  // The bytes read and not yet taken.
  std::span<std::uint8_t> data() { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `n` more bytes after data(), to read into and then commit().
  std::span<std::uint8_t> prepare(std::size_t n) {
    if (capacity_ - end_ < n) {
      const std::size_t have = size();
      if (capacity_ - have >= n) {
        std::memmove(buf_.get(), buf_.get() + begin_, have);  // what is left, to the front
      } else {
        // At least doubled, so a buffer filled by many small reads is copied a few times only.
        const std::size_t capacity = std::max(have + n, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (have != 0) std::memcpy(grown.get(), buf_.get() + begin_, have);
        buf_ = std::move(grown);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = have;
    }
    return {buf_.get() + end_, n};
  }
  void commit(std::size_t n) { end_ += n; }

  // Takes `n` bytes from the front.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Frees the memory when nothing is held and it is more than `keep` bytes, so a stream that
  // was busy does not hold its large buffer while it waits.
  void release_if_empty(std::size_t keep = 0) {
    if (empty() && capacity_ > keep) {
      buf_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mesh::relay
