// posix_spawn-based child process for the end-to-end tests and the benchmark.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace graph_test {
namespace {

// Sixty seconds bound each poll in read_until and the wait for exit; reaching it ends a read early
// with whatever arrived, or makes wait return -1 without reaping the child.
constexpr int kDeadlineMs = 60000;

// A descriptor at 10 or above, so that the child's dup2 never targets its own source.
int high_copy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

// With LORQUIN_BIN_DIR unset the path is relative, "./lorquin-graph", found from the current
// directory because posix_spawn does not search PATH.
std::string graph_binary() {
  const char* dir = std::getenv("LORQUIN_BIN_DIR");
  return std::string(dir ? dir : ".") + "/lorquin-graph";
}

// All three pipes are O_CLOEXEC, so the parent's ends never leak into the child; the child
// receives its ends only through the dup2 actions, which leave the targets without close-on-exec.
Child::Child(const ChildSetup& setup) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> copies;
  if (setup.close_standard) {
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    // When the test itself runs with low descriptors closed, a pipe end can sit at 0, 1 or 2, and
    // a dup2 onto one standard descriptor could overwrite the source of a later one; copies at 10
    // or above avoid that.
    const int ends[3] = {high_copy(in[0]), high_copy(out[1]), high_copy(err[1])};
    for (int fd = 0; fd <= 2; ++fd) {
      copies.push_back(ends[fd]);
      posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
  }
  const std::optional<int> extra[2] = {setup.fd3, setup.fd4};
  for (int k = 0; k < 2; ++k) {
    if (extra[k]) {
      copies.push_back(high_copy(*extra[k]));
      posix_spawn_file_actions_adddup2(&actions, copies.back(), 3 + k);
    } else {
      posix_spawn_file_actions_addclose(&actions, 3 + k);
    }
  }
  // Closes every descriptor from 5 up in the child, the high copies included, so the program
  // starts with exactly descriptors 0 to 4 as arranged.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);

  const std::string program = graph_binary();
  std::string path = program;
  std::vector<std::string> args = {program};
  if (setup.address_space_kib) {
    // The shell sets the limit and replaces itself with the program, descriptors and all.
    path = "/bin/sh";
    args = {"sh", "-c",
            "ulimit -v " + std::to_string(*setup.address_space_kib) + " && exec \"$0\" \"$@\"",
            program};
  }
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies and the child's pipe ends even when the spawn failed, so no
  // descriptor leaks and end of output is seen once the child's ends close.
  for (int fd : copies) close(fd);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + path);
}

Child::~Child() {
  close_stdin();
  close_stdout();
  if (stderr_ >= 0) close(stderr_);
  // A child never reaped, including one that outlived wait's deadline, is killed and reaped here
  // so no zombie is left.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Partial writes continue from where they stopped and EINTR retries; a zero-length write or any
// other error ends the send with false.
bool Child::send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void Child::close_stdout() {
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

// Each read asks for at most the bytes still missing, so receive(n) never takes bytes beyond n and
// later frames stay in the pipe; a poll timeout or error, end of file or a read error ends the
// loop with what has arrived.
static std::vector<uint8_t> read_until(int fd, size_t limit) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kDeadlineMs) <= 0) break;
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<uint8_t> Child::receive(size_t n) { return read_until(stdout_, n); }

std::vector<uint8_t> Child::stdout_rest() { return read_until(stdout_, SIZE_MAX); }

std::string Child::stderr_all() {
  const std::vector<uint8_t> bytes = read_until(stderr_, SIZE_MAX);
  return std::string(bytes.begin(), bytes.end());
}

int Child::wait() {
  if (waited_) return status_;
  // A process descriptor becomes readable when the child exits.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, kDeadlineMs);
    close(pidfd);
    // waited_ stays false on timeout, so the destructor still kills and reaps the child.
    if (ready <= 0) return -1;
  }
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  waited_ = true;
  // Death by a signal gives -1, the same value as a timeout.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

}  // namespace graph_test
