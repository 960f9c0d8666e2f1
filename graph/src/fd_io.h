// Buffered reading and writing on a file descriptor with 8 KiB buffers (writes go out through
// lorquin::write_all, which gathers pieces with writev), reporting errors as std::error_code. Neither class owns or closes its
// descriptor. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "graph_error.h"

namespace graph {

inline constexpr size_t kIoBufferBytes = 8 * 1024;

class FdReader {
 public:
  explicit FdReader(int fd, size_t capacity = kIoBufferBytes) : fd_(fd), buf_(capacity) {}

  // One ordinary read: returns up to out.size() bytes (0 only at end of input), taking them from
  // the buffer, refilling it with one read when it is empty.
  Result<size_t> read_some(std::span<uint8_t> out);

  // Fills out completely; unexpected_eof() when the input ends first.
  [[nodiscard]] std::error_code read_exact(std::span<uint8_t> out);

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class FdWriter {
 public:
  explicit FdWriter(int fd, size_t capacity = kIoBufferBytes) : fd_(fd) { buf_.reserve(capacity); }

  // Appends bytes, writing the buffer out whenever it is full; data at least as large as the
  // buffer goes straight to the descriptor once the buffer is empty.
  [[nodiscard]] std::error_code write_all(std::span<const uint8_t> data);

  // Writes everything buffered. On failure the bytes not yet written stay buffered.
  [[nodiscard]] std::error_code flush();

  // Writes everything buffered and then every byte of `pieces`, in order, as one gathered write
  // where the descriptor takes it all: the pieces go out from the caller's memory, uncopied. On
  // failure the buffered bytes not yet written stay buffered; the pieces are the caller's.
  [[nodiscard]] std::error_code flush_with(std::span<const std::span<const uint8_t>> pieces);

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace graph
