// Start-up steps of every program: the standard descriptors.
#include "lorquin/process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace lorquin {

void reopen_closed_standard_fds() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: `fd` itself, as the lower ones are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace lorquin
