// The probe and the request loop: one line in, one answer out, nothing kept between requests.
#include "program.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "pdf_read.h"
#include "request.h"

namespace pdf_text {
namespace {

// Lines of a blocking descriptor, their line breaks removed; a last line without one still
// counts. Only the bytes after the current line are kept between calls.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    for (std::size_t scanned = 0;;) {
      if (const std::size_t end = pending_.find('\n', scanned); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // A long line's buffer is not carried into the next request.
        if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
        return line;
      }
      scanned = pending_.size();
      if (at_end_) break;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        at_end_ = true;
      }
    }
    if (pending_.empty()) return std::nullopt;
    std::string line;
    line.swap(pending_);
    return line;
  }

 private:
  static constexpr std::size_t kKeptCapacity = 1 << 20;

  int fd_;
  std::string pending_;
  bool at_end_ = false;
};

tools::Answer answer_line(std::string_view line) {
  const std::optional<Request> request = decode_request(line);
  if (!request) return {{"unreadable", std::string("request")}};
  return read(*request);
}

}  // namespace

int run(int argc, char** argv, int in_fd, int out_fd) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") {
      tools::emit({{"available", true}}, out_fd);
      return 0;
    }
  }
  LineReader lines(in_fd);
  while (const std::optional<std::string> line = lines.next()) {
    tools::emit(answer_line(*line), out_fd);
  }
  return 0;
}

}  // namespace pdf_text
