// Buffered descriptor I/O of lorquin-graph.
#include "fd_io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lorquin/write_all.h"

namespace graph {
namespace {

// read(2) retried on EINTR.
Result<size_t> read_once(int fd, uint8_t* data, size_t size) {
  // Only EINTR repeats the read. A count of 0, which means end of input, and any positive count
  // return at once.
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace

Result<size_t> FdReader::read_some(std::span<uint8_t> out) {
  // An empty request returns 0 without touching the descriptor.
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // A request at least as large as the buffer bypasses it.
    if (out.size() >= buf_.size()) return read_once(fd_, out.data(), out.size());
    Result<size_t> n = read_once(fd_, buf_.data(), buf_.size());
    if (!n.ok()) return n;
    end_ = n.value();
  }
  // Only what is already buffered is served, with no second read.
  const size_t take = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::error_code FdReader::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    Result<size_t> n = read_some(out);
    if (!n.ok()) return n.error();
    // A zero read before out is full means the input ended early.
    if (n.value() == 0) return unexpected_eof();
    out = out.subspan(n.value());
  }
  return {};
}

std::error_code FdWriter::write_all(std::span<const uint8_t> data) {
  const size_t capacity = buf_.capacity();
  // The buffer is flushed first so that buffered bytes reach the descriptor before the new data.
  if (buf_.size() + data.size() > capacity) {
    if (std::error_code ec = flush()) return ec;
  }
  // Here the buffer is always empty. For example, with 100 bytes buffered and 9000 bytes of data
  // against a capacity of 8192, the 100 bytes are flushed, then the 9000 are written directly.
  // Appends happen only within capacity, so the buffer never reallocates.
  if (data.size() >= capacity) return lorquin::write_all(fd_, data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

std::error_code FdWriter::flush() {
  size_t done = 0;
  const std::error_code ec = lorquin::write_all(fd_, buf_, &done);
  // Only the written prefix is erased, so a later flush resends the rest.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
  return ec;
}

std::error_code FdWriter::flush_with(std::span<const std::span<const uint8_t>> pieces) {
  std::vector<std::span<const uint8_t>> all;
  all.reserve(pieces.size() + 1);
  all.emplace_back(buf_);
  all.insert(all.end(), pieces.begin(), pieces.end());
  size_t done = 0;
  const std::error_code ec = lorquin::write_all(fd_, all, &done);
  // done counts the buffer's bytes first, then the pieces' bytes. The min keeps the erase within
  // buf_. For example, with 100 bytes buffered and done at 150, all 100 are erased.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(done, buf_.size())));
  return ec;
}

}  // namespace graph
