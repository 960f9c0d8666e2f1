// The write-all loop over writev(2).
#include "lorquin/write_all.h"

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "lorquin/error_category.h"

namespace lorquin {

// The category behind WriteErrc codes. Its message function ignores the value, so every code in it
// reads "failed to write whole buffer". The function-local static builds it once.
const std::error_category& write_category() noexcept {
  static const ErrorCategory category("write",
                                      [](int) { return "failed to write whole buffer"; });
  return category;
}

std::error_code write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                          std::size_t* written) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces) {
    // Empty pieces are dropped so that a batch passed to writev always holds bytes, and a return
    // of 0 can only mean no progress. The const_cast only satisfies iovec's non-const iov_base;
    // writev reads the memory.
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t total = 0;
  std::error_code ec;
  std::size_t index = 0;
  while (index < iov.size()) {
    // writev takes at most IOV_MAX entries per call, so a longer list goes out over several
    // rounds.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - index, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + index, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      break;
    }
    if (n == 0) {
      ec = make_error_code(WriteErrc::kWriteZero);
      break;
    }
    auto done = static_cast<std::size_t>(n);
    total += done;
    // Skips the entries that were written whole. For example, with entries of 3 and 5 bytes and n
    // = 4, the first entry is skipped, leaving done at 1, and the second is trimmed to 4 bytes
    // starting at its offset 1.
    while (index < iov.size() && done >= iov[index].iov_len) {
      done -= iov[index].iov_len;
      ++index;
    }
    if (done > 0) {
      iov[index].iov_base = static_cast<std::uint8_t*>(iov[index].iov_base) + done;
      iov[index].iov_len -= done;
    }
  }
  // After a failure, this is the count of bytes the descriptor accepted before it. The flush
  // methods use it to drop exactly that prefix.
  if (written) *written = total;
  return ec;
}

}  // namespace lorquin
