// Lines of a blocking descriptor, as lorquin-names and lorquin-pdf-text read their requests from
// standard input. One thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tools {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; a last line without one is still a line. None at the
  // end of input or after a read error. Only the bytes after the current line are kept.
  [[nodiscard]] std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // no line feed lies in buffer_ between start_ and here
  bool at_end_ = false;
};

}  // namespace tools
