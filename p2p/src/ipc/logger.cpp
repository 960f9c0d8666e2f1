// The log file: line building outside the lock; size check, rotation, reopen and write under it.
#include "ipc/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include <lorquin/write_all.h>

namespace p2p {

Logger::~Logger() {
  const auto file = fd.lock();
  if (*file >= 0) ::close(*file);
}

std::shared_ptr<Logger> make_logger(std::optional<std::string> log_path) {
  auto logger = std::make_shared<Logger>(std::move(log_path));
  if (logger->log_path) *logger->fd.lock() = open_log_file(*logger->log_path);
  return logger;
}

namespace {

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Keeps `fd` only when it is a regular file, switched back to blocking writes; else closes it.
int keep_if_regular_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_log_file(const std::string& path) {
  // O_NONBLOCK: the open must never wait (a FIFO without a reader would hold it for good);
  // whatever is not a regular file is refused right after.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  // Create exclusively first so that only a file made here gets its mode set: the umask may
  // have narrowed the 0600, while an existing file keeps whatever mode it has.
  int fd = open_retrying(path.c_str(), kFlags | O_CREAT | O_EXCL);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    return keep_if_regular_file(fd);
  }
  if (errno != EEXIST) return -1;
  fd = open_retrying(path.c_str(), kFlags);
  return fd < 0 ? -1 : keep_if_regular_file(fd);
}

std::uint64_t epoch_millis(const timespec& now) {
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::string format_log_line(const timespec& now, std::string_view event, Json fields) {
  Json line = Json::object();
  line["t"] = epoch_millis(now);
  line["event"] = std::string(event);
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  }
  std::string text = write_json(line);
  text.push_back('\n');
  return text;
}

void log_event(Logger& logger, std::string_view event, Json fields) {
  if (!logger.log_path) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = format_log_line(now, event, std::move(fields));
  const std::string& path = *logger.log_path;

  const auto fd = logger.fd.lock();
  std::uint64_t size = 0;
  struct stat st;
  if (*fd >= 0 && ::fstat(*fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  if (size + line.size() > kLogRotateBytes) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
    ::rename(path.c_str(), (path + ".1").c_str());
    *fd = open_log_file(path);
  }
  if (*fd < 0) *fd = open_log_file(path);
  if (*fd < 0) return;
  // A failed write loses the rest of the line; nobody could be told.
  (void)lorquin::write_all(
      *fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace p2p
