// LineReader: reads 64 KiB at a time and cuts lines out of what it holds.
#include "line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tools {
namespace {

// A buffer that grew past this for a long line is given back before the next read.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> LineReader::next() {
  for (;;) {
    const std::size_t end = buffer_.find('\n', std::max(start_, scanned_));
    if (end != std::string::npos) {
      std::string line = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      return line;
    }
    if (at_end_) {
      if (start_ == buffer_.size()) return std::nullopt;
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return line;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    scanned_ = buffer_.size();
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() < kKeptCapacity) {
      buffer_.shrink_to_fit();
    }
    char chunk[64 * 1024];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      at_end_ = true;
    }
  }
}

}  // namespace tools
