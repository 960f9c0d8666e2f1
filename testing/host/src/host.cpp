// Spawning and talking to a child over pipes, with poll-based deadlines.
#include "host/host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

// The parent's environment, which the child's is built from before the options' additions are
// applied.
extern char** environ;

namespace host {
namespace {

// Size of the one buffer each drain reads into; a read that fills it suggests more is waiting, so
// drain reads again.
constexpr std::size_t kReadChunk = 256 * 1024;

// Builds rather than throws, so callers write `throw sys_error(...)`; the system category makes
// e.code() compare equal to std::errc values such as no_such_file_or_directory.
std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::system_category(), what);
}

// Most significant byte first: 0x00000102 becomes the bytes 00 00 01 02.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Inverse of put_be32; each byte goes through unsigned char first so a byte of 0x80 or more does
// not sign-extend into the higher bits. p must point at four readable bytes.
std::uint32_t get_be32(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Milliseconds for poll() until `deadline`, rounded up; 0 once it has passed.
int poll_timeout(Deadline deadline) {
  // Rounding up means poll waits until the deadline has truly passed: 1.2 ms left gives 2, not 1.
  // A far deadline is clamped to INT_MAX because poll takes an int.
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Non-blocking ends let write and drain stop at EAGAIN and go back to poll instead of blocking
// past a deadline.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Leaves the descriptor at -1, so a second call, as from close_stdin and then close_all, closes
// nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whatever is not a normal exit is read as a signal death; no waitpid here asks for stopped
// children. Example: `exit 3` gives exited 3, `kill -TERM $$` gives signal 15.
ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus::exit_code(WEXITSTATUS(status));
  return ExitStatus::killed_by(WTERMSIG(status));
}

}  // namespace

// With LORQUIN_BIN_DIR unset or empty the name comes back as given, so execve resolves it against
// the working directory; otherwise "/opt/x" and "p" give "/opt/x/p".
std::string bin_path(std::string_view name) {
  const char* dir = std::getenv("LORQUIN_BIN_DIR");
  if (dir == nullptr || *dir == '\0') return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// ---- Frames -------------------------------------------------------------------------------

std::string encode_frame(std::uint8_t type, std::string_view body) {
  // Wire layout: four-byte big-endian body length, one type byte, then the body; the length counts
  // only the body, so an empty body gives the five bytes 00 00 00 00 type.
  std::string out;
  out.reserve(5 + body.size());
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.push_back(static_cast<char>(type));
  out.append(body);
  return out;
}

// Compact JSON (indent -1); the replace handler substitutes invalid UTF-8 in strings instead of
// throwing, so any Json can be encoded.
std::string encode_control(const Json& message) {
  return encode_frame(kControlType,
                      message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Stream 42 with payload "ab" gives the body 00 00 00 2A 'a' 'b', framed with length 6.
std::string encode_data(std::uint32_t stream, std::string_view payload) {
  std::string body;
  body.reserve(4 + payload.size());
  put_be32(body, stream);
  body.append(payload);
  return encode_frame(kDataType, body);
}

// Empty for anything but an object whose "type" is a string, so callers compare without checking
// the shape first.
std::string Frame::message_type() const {
  if (!control.is_object()) return std::string();
  auto it = control.find("type");
  if (it == control.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// "exit N" for a normal exit, else "signal N".
std::string to_string(const ExitStatus& status) {
  if (status.exited) return "exit " + std::to_string(status.code);
  return "signal " + std::to_string(status.signal);
}

// ---- Spawning -----------------------------------------------------------------------------

Process Process::spawn(const SpawnOptions& options) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> arg_store;
  // argv[0] is the path itself, which execve also uses as the file to run.
  arg_store.push_back(options.path);
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The map holds each name's value while env_order keeps first-seen order: inherited names keep
  // their places, new names from options go at the end, and an override changes the value but not
  // the position.
  std::map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (!env_map.count(key)) env_order.push_back(key);
    // An entry without '=' becomes its whole text as the name with an empty value.
    env_map[key] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (!env_map.count(k)) env_order.push_back(k);
    env_map[k] = v;
  }
  std::vector<std::string> env_store;
  // Strings and pointer arrays are built before fork because the child may only make
  // async-signal-safe calls.
  for (const auto& k : env_order) env_store.push_back(k + "=" + env_map[k]);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Child descriptor targets and their sources; later entries win for the same target.
  int in[2], out[2], err[2], report[2];
  // Every end is close-on-exec; dup2 below makes the copies the child keeps. The report pipe's
  // write end therefore closes on a successful exec, which is how the parent tells success from
  // failure.
  if (::pipe2(in, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  if (::pipe2(report, O_CLOEXEC) != 0) throw sys_error(errno, "pipe");
  // Child 0 reads the in pipe, 1 and 2 write the out and err pipes; an options.fds entry with the
  // same target replaces the source, others are appended.
  std::vector<std::pair<int, int>> mapping = {{0, in[0]}, {1, out[1]}, {2, err[1]}};
  for (const auto& m : options.fds) {
    auto it = std::find_if(mapping.begin(), mapping.end(),
                           [&](const auto& x) { return x.first == m.first; });
    if (it != mapping.end()) {
      it->second = m.second;
    } else {
      mapping.push_back(m);
    }
  }
  // high is above every target, source and report[1], so copies made at or above it land on none
  // of them. Example: targets 0 to 2 and 9, sources up to 12, report[1] at 14 give 15.
  int high = 3;
  for (const auto& [target, source] : mapping) high = std::max({high, target + 1, source + 1});
  high = std::max(high, report[1] + 1);
  std::vector<int> moved(mapping.size(), -1);
  // Targets sorted ascending so the child can mark the gaps between them range by range.
  std::vector<int> keep;
  for (const auto& m : mapping) keep.push_back(m.first);
  std::sort(keep.begin(), keep.end());

  ::signal(SIGPIPE, SIG_IGN);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    // All eight pipe ends are closed before throwing so a failed fork leaves none open.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]}) ::close(fd);
    throw sys_error(e, "fork");
  }
  if (pid == 0) {
    // Move every source above all targets first, so no dup2 clobbers a later source.
    for (std::size_t i = 0; i < mapping.size(); ++i) {
      // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above high. Going straight to dup2
      // could overwrite a source a later entry still needs, as in mapping 3 from 4 and 4 from 3.
      moved[i] = ::fcntl(mapping[i].second, F_DUPFD_CLOEXEC, high);
      // Failures before exec send errno through the report pipe and exit 127; the parent reads it
      // and throws.
      if (moved[i] < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
    }
    // dup2 clears close-on-exec on the copy, so the targets are the descriptors that survive exec.
    for (std::size_t i = 0; i < mapping.size(); ++i) {
      if (::dup2(moved[i], mapping[i].first) < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
    }
    // Every other descriptor is closed at exec (the report pipe stays until then).
    unsigned next = 0;
    // Marks every descriptor below, between and above the targets close-on-exec instead of closing
    // it now, so report[1] stays open to report an execve failure. Targets 0, 1, 2 and 9 mark 3 to
    // 8, then 10 up.
    for (int k : keep) {
      if (static_cast<unsigned>(k) > next) {
        ::syscall(SYS_close_range, next, static_cast<unsigned>(k) - 1, 4u /*CLOSE_RANGE_CLOEXEC*/);
      }
      next = static_cast<unsigned>(k) + 1;
    }
    ::syscall(SYS_close_range, next, ~0u, 4u /*CLOSE_RANGE_CLOEXEC*/);
    // An ignored SIGPIPE survives exec, and the parent ignores it, so the child gets the default
    // back and dies when writing to a closed pipe.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask is inherited through fork and exec, so it is emptied.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, e.g. ENOENT for a missing program.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }

  // Unless the parent closes its copy of report[1], the read below never sees end of file.
  for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
  int child_errno = 0;
  ssize_t n;
  // Blocks until exec closes the pipe (n == 0) or the child sends an errno (n > 0).
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The failed child exits with 127; it is reaped before throwing so no zombie remains.
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    throw sys_error(child_errno, "cannot start " + options.path);
  }

  Process p;
  p.pid_ = pid;
  // pidfd_open may fail and leave -1; pump then checks for exit every 5 ms instead of polling the
  // pidfd.
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  p.stderr_fd_ = err[0];
  for (int fd : {p.stdin_fd_, p.stdout_fd_, p.stderr_fd_}) set_nonblocking(fd);
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Kills and reaps any child this object owns and closes its descriptors before taking other's;
    // other's pid and descriptors become -1, so its destructor does nothing.
    this->~Process();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    stdout_eof_ = other.stdout_eof_;
    stderr_eof_ = other.stderr_eof_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    stdout_taken_ = std::exchange(other.stdout_taken_, 0);
    backlog_ = std::move(other.backlog_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Process::~Process() {
  // A child already reaped is not signalled, since its pid may name another process by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  close_all();
}

void Process::close_all() {
  close_fd(pidfd_);
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// ---- Waiting ------------------------------------------------------------------------------

bool Process::pump(Deadline deadline, bool want_write, bool want_exit) {
  // One poll round over the unfinished output pipes, stdin when want_write and the pidfd when
  // want_exit, then reads whatever output is ready. True tells the caller to look again; false
  // means the deadline passed with nothing ready or poll failed.
  pollfd fds[4];
  int count = 0;
  int out_at = -1, err_at = -1;
  if (stdout_fd_ >= 0 && !stdout_eof_) {
    out_at = count;
    fds[count++] = {stdout_fd_, POLLIN, 0};
  }
  if (stderr_fd_ >= 0 && !stderr_eof_) {
    err_at = count;
    fds[count++] = {stderr_fd_, POLLIN, 0};
  }
  // Only polled for; the caller retries the write itself.
  if (want_write && stdin_fd_ >= 0) fds[count++] = {stdin_fd_, POLLOUT, 0};
  bool exit_fallback = false;
  if (want_exit) {
    if (pidfd_ >= 0) {
      // A pidfd turns readable when the child exits, so the poll wakes at once for wait_exit to
      // reap.
      fds[count++] = {pidfd_, POLLIN, 0};
    } else {
      exit_fallback = true;  // no pidfd: look again in a few milliseconds
    }
  }
  int timeout = poll_timeout(deadline);
  // Without a pidfd exit cannot be polled, so each round is capped at 5 ms and wait_exit calls
  // waitpid between rounds.
  if (exit_fallback) timeout = std::min(timeout, 5);
  int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
  // EINTR counts as an empty round; any other poll error ends the wait.
  if (ready < 0) return errno == EINTR;
  // In fallback mode the 5 ms cap can end a round well before the deadline, so that is not the end
  // of the wait.
  if (ready == 0) return exit_fallback && Clock::now() < deadline;
  auto drain = [](int fd, std::string& into, bool& eof) {
    // One buffer per thread, allocated once, rather than 256 KiB on the stack each round.
    static thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), kReadChunk);
      if (n > 0) {
        into.append(buf.get(), static_cast<std::size_t>(n));
        // A short read means the pipe is probably empty; a full one reads again.
        if (static_cast<std::size_t>(n) < kReadChunk) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // n == 0 or an error other than EINTR and EAGAIN marks the stream ended, so it is not polled
      // again.
      eof = true;  // end of output, or an error that ends it just as well
      return;
    }
  };
  // revents also carries POLLHUP and POLLERR, so a pipe whose writer closed is read here to its
  // end of file.
  if (out_at >= 0 && fds[out_at].revents != 0) drain(stdout_fd_, out_, stdout_eof_);
  if (err_at >= 0 && fds[err_at].revents != 0) drain(stderr_fd_, err_, stderr_eof_);
  return true;
}

// Writes what the pipe takes; when it is full, pump reads the child's output meanwhile, so a child
// blocked on writing can go on reading. False on a closed stdin, an error such as EPIPE, or the
// deadline, after part of bytes may have gone out.
bool Process::write(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (stdin_fd_ < 0) return false;
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (!pump(deadline, true)) return false;
  }
  return true;
}

void Process::close_stdin() { close_fd(stdin_fd_); }

// out_ holds read output whose first stdout_taken_ bytes were handed out; n must not exceed the
// rest. It is compacted when empty, or when over 1 MiB and more than half has been taken, so
// erases stay rare and memory bounded.
std::string Process::take_stdout(std::size_t n) {
  std::string out = out_.substr(stdout_taken_, n);
  stdout_taken_ += n;
  if (stdout_taken_ == out_.size()) {
    out_.clear();
    stdout_taken_ = 0;
  } else if (stdout_taken_ > (1u << 20) && stdout_taken_ > out_.size() / 2) {
    out_.erase(0, stdout_taken_);
    stdout_taken_ = 0;
  }
  return out;
}

std::optional<std::string> Process::read_stdout(std::size_t n, Deadline deadline) {
  while (stdout_available() < n) {
    if (stdout_eof_ || !pump(deadline, false)) return std::nullopt;
  }
  return take_stdout(n);
}

std::optional<std::string> Process::read_stdout_to_end(Deadline deadline) {
  while (!stdout_eof_) {
    if (!pump(deadline, false)) return std::nullopt;
  }
  return take_stdout(stdout_available());
}

// Returns the whole stderr buffer without consuming it, whether or not the end came before the
// deadline.
std::string Process::read_all_stderr(Deadline deadline) {
  while (!stderr_eof_ && pump(deadline, false)) {
  }
  return err_;
}

// ---- Frames -------------------------------------------------------------------------------

std::optional<Frame> Process::take_wire_frame() {
  // Consumes only when the five-byte header and the whole body are buffered, so a frame arriving
  // in pieces is taken intact on a later call.
  if (stdout_available() < 5) return std::nullopt;
  const char* head = out_.data() + stdout_taken_;
  std::uint32_t length = get_be32(head);
  if (stdout_available() < 5 + static_cast<std::size_t>(length)) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>(head[4]);
  take_stdout(5);
  f.body = take_stdout(length);
  if (f.type == kControlType) {
    // A parse failure leaves control at its default instead of throwing; body keeps the raw text
    // either way.
    Json parsed = Json::parse(f.body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) f.control = std::move(parsed);
  } else if (f.type == kDataType && f.body.size() >= 4) {
    f.stream = get_be32(f.body.data());
    f.payload = f.body.substr(4);
  }
  return f;
}

std::optional<Frame> Process::next_frame(Deadline deadline) {
  // Frames set aside by wait_for or wait_for_data come first, in arrival order.
  if (!backlog_.empty()) {
    Frame f = std::move(backlog_.front());
    backlog_.pop_front();
    return f;
  }
  for (;;) {
    if (auto f = take_wire_frame()) return f;
    if (stdout_eof_ || !pump(deadline, false)) return std::nullopt;
  }
}

std::optional<Json> Process::wait_for(const std::function<bool(const Json&)>& match,
                                      Deadline deadline) {
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (it->is_control() && match(it->control)) {
      Json found = std::move(it->control);
      backlog_.erase(it);
      return found;
    }
  }
  for (;;) {
    std::optional<Frame> f = take_wire_frame();
    if (!f) {
      if (stdout_eof_ || !pump(deadline, false)) return std::nullopt;
      continue;
    }
    // Frames that do not match, data included, go to the backlog so next_frame later sees them in
    // order.
    if (f->is_control() && match(f->control)) return std::move(f->control);
    backlog_.push_back(std::move(*f));
  }
}

std::optional<Json> Process::wait_for_type(std::string_view type, Deadline deadline) {
  return wait_for(
      [type](const Json& m) {
        // find returns end() for a non-object, so arrays, strings and null simply do not match.
        auto it = m.find("type");
        return m.is_object() && it != m.end() && it->is_string() &&
               it->get_ref<const std::string&>() == type;
      },
      deadline);
}

std::optional<std::string> Process::wait_for_data(std::uint32_t stream, std::size_t n,
                                                  Deadline deadline) {
  // Counts what the kept frames hold first; takes nothing until all n bytes are there.
  auto kept_bytes = [&] {
    std::size_t total = 0;
    for (const auto& f : backlog_) {
      if (f.is_data() && f.stream == stream) total += f.payload.size();
    }
    return total;
  };
  // Every frame read is appended to the backlog, matching or not, until have reaches n; on failure
  // everything stays there.
  std::size_t have = kept_bytes();
  while (have < n) {
    std::optional<Frame> f = take_wire_frame();
    if (!f) {
      if (stdout_eof_ || !pump(deadline, false)) return std::nullopt;
      continue;
    }
    if (f->is_data() && f->stream == stream) have += f->payload.size();
    backlog_.push_back(std::move(*f));
  }
  std::string out;
  // Example: backlog data(1,"ab"), control, data(2), data(1,"cdef") with n 3 takes "ab" and then
  // "c", leaving "def" in its frame and the other frames in place.
  for (auto it = backlog_.begin(); it != backlog_.end() && out.size() < n;) {
    if (!it->is_data() || it->stream != stream) {
      ++it;
      continue;
    }
    std::size_t want = n - out.size();
    if (it->payload.size() <= want) {
      out += it->payload;
      it = backlog_.erase(it);
    } else {
      out += it->payload.substr(0, want);
      it->payload.erase(0, want);
    }
  }
  return out;
}

// ---- Exit ---------------------------------------------------------------------------------

std::optional<ExitStatus> Process::wait_exit(Deadline deadline) {
  while (!status_) {
    int status;
    // WNOHANG checks without blocking; between checks pump waits on the pidfd while reading the
    // pipes, so a child blocked on a full pipe can reach its exit.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Remembered, so later calls return it and kill and the destructor leave the reaped pid
      // alone.
      status_ = decode_status(status);
      close_fd(pidfd_);
      break;
    }
    // r == 0 means still running; a waitpid error other than EINTR, such as ECHILD, ends the wait
    // with nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (!pump(deadline, false, true)) return std::nullopt;
  }
  return status_;
}

void Process::kill(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Process::send_control(const Json& message, Deadline deadline) {
  return write(encode_control(message), deadline);
}

}  // namespace host
