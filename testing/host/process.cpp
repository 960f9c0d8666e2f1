// Child processes with pipes for the host-side client: posix_spawn, a poll loop over the pipes
// and a process descriptor, and the frame reader on top of the buffered standard output.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "lorquin/write_all.h"

// This process's environment, which child_environment copies for the child.
extern char** environ;

namespace host {
namespace {

// Our end of an output pipe and the bytes read from it that nobody has taken yet.
struct OutputPipe {
  int fd = -1;  // -1 once the output has ended (or when there never was a pipe)
  Bytes buf;    // buf[head, tail) is unread; the rest is room for the next read
  size_t head = 0;
  size_t tail = 0;

  std::span<const uint8_t> unread() const { return std::span(buf).subspan(head, tail - head); }
  // Clamps `n` to the unread count, so take(SIZE_MAX) returns everything. Once all bytes are
  // taken, head and tail go back to 0, so the next read starts at the front of the buffer without
  // a memmove.
  Bytes take(size_t n) {
    n = std::min(n, tail - head);
    Bytes out(buf.begin() + static_cast<ptrdiff_t>(head),
              buf.begin() + static_cast<ptrdiff_t>(head + n));
    head += n;
    if (head == tail) head = tail = 0;
    return out;
  }
  // Reads what the pipe holds, without blocking.
  void read_some() {
    constexpr size_t kChunk = 65536;
    // Makes sure there is room for a whole chunk after `tail`: it first slides the unread bytes to
    // the front, then grows the buffer if needed. Example: size 65536, head 60000, tail 65000. The
    // 5000 unread bytes move to the front (tail 5000), the room is then 60536, still under 65536,
    // so the buffer grows to 70536.
    if (buf.size() - tail < kChunk && head > 0) {
      std::memmove(buf.data(), buf.data() + head, tail - head);
      tail -= head;
      head = 0;
    }
    if (buf.size() - tail < kChunk) buf.resize(tail + kChunk);
    const ssize_t n = ::read(fd, buf.data() + tail, buf.size() - tail);
    if (n > 0) {
      tail += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      end();
    }
  }
  // Can be called more than once: the descriptor is closed only the first time.
  void end() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool ended() const { return fd < 0; }
};

// `rest` holds the bytes still to be written. `error` is set by write_some, which stops the pump.
struct WriteJob {
  std::span<const uint8_t> rest;
  std::error_code error;
};

// Runs once for the whole process. With SIGPIPE ignored, a write to a pipe whose reader has gone
// fails with EPIPE instead of ending this process, and write_some records that failure.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

// Rounds up, so poll does not wake just before the deadline and go round again: 1.2 ms left gives
// 2. The cap keeps the value within int. Once the deadline has passed, it returns 0 so poll only
// checks what is ready.
int remaining_ms(Deadline deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::system_error system_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// Adds O_NONBLOCK and keeps the descriptor's other status flags.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The environment of the child: ours, with `additions` replacing or adding variables.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The name is the text before the first '='. An entry with no '=' counts as a name as a whole.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(additions.begin(), additions.end(),
                                      [&](const auto& a) { return a.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  // Additions come after the inherited entries, in their given order. A name listed twice in
  // `additions` appears twice.
  for (const auto& [name, value] : additions) env.push_back(name + "=" + value);
  return env;
}

// The pointers point into `strings`, so `strings` must stay alive and unchanged while they are
// used. The final nullptr ends the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Example: with the variable unset and this program running as /b/bin/tests, `sidecar` becomes
// /b/bin/sidecar. If /proc/self/exe cannot be read, the result is ./sidecar.
std::string built_program(std::string_view name) {
  const char* dir = std::getenv("LORQUIN_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + std::string(name);
  // Every program of the build lands in one folder (bin/), the running one included.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return ((error ? std::filesystem::path(".") : self.parent_path()) / name).string();
}

// With a namespace name, the program runs as `/sbin/ip netns exec <netns> <program> <args...>`. An
// empty name returns the options unchanged.
SpawnOptions in_netns(SpawnOptions options, const std::string& netns) {
  if (netns.empty()) return options;
  std::vector<std::string> args = {"netns", "exec", netns, std::move(options.program)};
  args.insert(args.end(), std::make_move_iterator(options.args.begin()),
              std::make_move_iterator(options.args.end()));
  options.program = "/sbin/ip";
  options.args = std::move(args);
  return options;
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  if (status.signaled) return os << "killed by signal " << status.code;
  return os << "exit " << status.code;
}

// A moved-from Process has a null `state_`, and the destructor checks for that. `skipped` holds
// frames that were read but passed over. `broken` makes a bad frame sticky.
struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended
  int in = -1;
  OutputPipe out;
  OutputPipe err;
  std::optional<ExitStatus> status;  // set once reaped
  std::deque<Frame> skipped;
  std::optional<Frame> broken;  // the bad frame that ended frame reading

  OutputPipe& output(Output which) { return which == Output::kStdout ? out : err; }

  // Retries waitpid on EINTR. With WNOHANG and a child still running, waitpid returns 0 and
  // nothing changes. Once the child is reaped, the process descriptor is closed because it is no
  // longer needed.
  void reap(int options) {
    int raw = 0;
    pid_t got;
    do {
      got = waitpid(pid, &raw, options);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return;
    status = WIFSIGNALED(raw) ? ExitStatus::killed_by(WTERMSIG(raw))
                              : ExitStatus::exited(WEXITSTATUS(raw));
    if (pidfd >= 0) close(pidfd);
    pidfd = -1;
  }

  // Reads the output pipes, writes `job` to standard input and, with `watch_exit`, reaps the
  // child when it ends, until `done()` holds or the deadline passes. Returns done().
  bool pump(Deadline deadline, const std::function<bool()>& done, WriteJob* job, bool watch_exit) {
    // `done()` is checked before any wait, so a condition that already holds costs no system call.
    // After the round in which the deadline passes, `done()` is checked one more time, which
    // counts the bytes that round read, and only then does the loop give up.
    for (bool last_round = false;; last_round = Clock::now() >= deadline) {
      if (done()) return true;
      if (last_round) return false;
      // There are at most four slots: stdout, stderr, stdin and the process descriptor. `pipes[i]`
      // stays null for the last two, and the dispatch below relies on that.
      pollfd fds[4];
      OutputPipe* pipes[4] = {};
      nfds_t n = 0;
      for (OutputPipe* p : {&out, &err}) {
        if (p->ended()) continue;
        pipes[n] = p;
        fds[n++] = {p->fd, POLLIN, 0};
      }
      const nfds_t in_slot = n;
      // When a slot is not added, its index equals `n`, and the dispatch loop never reaches it.
      if (job && in >= 0) fds[n++] = {in, POLLOUT, 0};
      const nfds_t pid_slot = n;
      if (watch_exit && !status && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      // Both outputs have ended and there is nothing to write or watch, so waiting could not
      // change `done()`.
      if (n == 0) return done();  // nothing left that could change
      const int ready = poll(fds, n, remaining_ms(deadline));
      if (ready < 0 && errno != EINTR) return done();
      // A timeout or EINTR goes round again, which rechecks `done()` and the deadline.
      if (ready <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (pipes[i]) {
          // Hang-up and error events also land here. read_some then sees 0 or an error and ends
          // the pipe, which is how ended output is noticed.
          pipes[i]->read_some();
        } else if (i == in_slot && job && in >= 0) {
          write_some(*job);
        } else if (i == pid_slot) {
          reap(WNOHANG);
        }
      }
    }
  }

  // Writes what the pipe takes now. Our end is non-blocking, so EAGAIN (and a write that took
  // nothing) leaves the rest for the next time poll reports room.
  void write_some(WriteJob& job) {
    size_t written = 0;
    // The count reported as written is dropped from `rest`. Only a system error other than EAGAIN
    // is kept, and it is moved to the generic category so it compares equal to std::errc values.
    const std::error_code ec = lorquin::write_all(in, job.rest, &written);
    job.rest = job.rest.subspan(written);
    if (ec && ec.category() == std::system_category() && ec.value() != EAGAIN) {
      job.error = std::error_code(ec.value(), std::generic_category());
    }
  }

  // After a bad frame, every later call returns that same frame, because where the next frame
  // would start is unknown. Passing `out.ended()` as `at_eof` turns a cut-off frame at the end
  // into kBad, and an empty end into kEof. Bytes are taken only when a result is decoded, so on a
  // timeout a partial frame stays buffered.
  Frame read_frame(Deadline deadline) {
    if (broken) return *broken;
    std::optional<Frame> got;
    const auto decode = [&] {
      size_t used = 0;
      got = decode_frame(out.unread(), out.ended(), used);
      if (got) out.take(used);
      return got.has_value();
    };
    if (!pump(deadline, decode, nullptr, false)) {
      Frame timeout;
      timeout.kind = Frame::Kind::kTimeout;
      return timeout;
    }
    if (got->kind == Frame::Kind::kBad) broken = *got;
    return std::move(*got);
  }
};

// The child's sources are duplicated with close-on-exec at or above `copy_floor`. In the child,
// dup2 clears close-on-exec on each target, so only the targets survive the exec. Example: fds
// {{5, x}} give highest 5 and floor 10.
Process::Process(SpawnOptions options) : state_(std::make_unique<State>()) {
  ignore_sigpipe_once();
  State& s = *state_;
  std::vector<int> ours;    // our ends, closed on failure
  std::vector<int> copies;  // the child's copies, closed after the spawn in any case
  int highest_target = 2;
  for (const auto& [child_fd, parent_fd] : options.fds) {
    if (child_fd < 0) throw std::invalid_argument("negative child descriptor");
    highest_target = std::max(highest_target, child_fd);
  }
  // Sources of the child's dup2 calls sit above every target, so no dup2 overwrites a source.
  const int copy_floor = std::max(10, highest_target + 1);
  const auto copy = [&](int fd) {
    const int c = fcntl(fd, F_DUPFD_CLOEXEC, copy_floor);
    if (c >= 0) copies.push_back(c);
    return c;
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const Stdio modes[3] = {options.in, options.out, options.err};
  int error = 0;
  // For a pipe, the child gets the read end on fd 0 and the write end on 1 and 2. Our end is made
  // non-blocking. The child's end is replaced by its copy, and the copy is closed after the spawn.
  for (int fd = 0; fd <= 2 && !error; ++fd) {
    int source = -1;
    if (modes[fd] == Stdio::kPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        break;
      }
      const int child_end = fd == 0 ? ends[0] : ends[1];
      const int our_end = fd == 0 ? ends[1] : ends[0];
      ours.push_back(our_end);
      set_nonblocking(our_end);  // our end's file description is not shared with the child
      (fd == 0 ? s.in : fd == 1 ? s.out.fd : s.err.fd) = our_end;
      source = copy(child_end);
      close(child_end);
    } else if (modes[fd] == Stdio::kInherit) {
      source = copy(fd);
    }
    if (source >= 0) {
      posix_spawn_file_actions_adddup2(&actions, source, fd);
    } else if (modes[fd] == Stdio::kPipe) {
      error = errno;
    } else {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  // Targets from 3 up to the highest that `options.fds` does not map are closed in the child, and
  // everything above the highest is closed too. The child is left with 0 to 2 plus the mapped
  // descriptors.
  std::vector<bool> mapped(static_cast<size_t>(highest_target) + 1, false);
  for (const auto& [child_fd, parent_fd] : options.fds) {
    if (error) break;
    const int source = copy(parent_fd);
    if (source < 0) {
      error = errno;
      break;
    }
    posix_spawn_file_actions_adddup2(&actions, source, child_fd);
    mapped[static_cast<size_t>(child_fd)] = true;
  }
  for (int fd = 3; fd <= highest_target; ++fd) {
    if (!mapped[static_cast<size_t>(fd)]) posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest_target + 1);

  // The child gets an empty signal mask and the default SIGPIPE action. Without this, the ignored
  // SIGPIPE set by this process would carry over through exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program path.
  std::vector<std::string> args = {options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = child_environment(options.env);
  if (!error) {
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    // posix_spawn returns its error number instead of setting errno.
    error = posix_spawn(&s.pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close_all(copies);
  // On failure, our pipe ends are closed as well, and the error is thrown with the program's path.
  if (error) {
    close_all(ours);
    state_.reset();
    throw system_error(error, "cannot start " + options.program);
  }
  // This can be -1 if pidfd_open fails. wait() then falls back to a blocking waitpid.
  s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
}

// The pipes are closed first. A child that has not been reaped is killed with SIGKILL and then
// reaped, so no zombie is left.
Process::~Process() {
  if (!state_) return;
  State& s = *state_;
  close_stdin();
  s.out.end();
  s.err.end();
  if (!s.status) {
    ::kill(s.pid, SIGKILL);
    s.reap(0);
  }
  if (s.pidfd >= 0) close(s.pidfd);
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // `old` takes our state, and its destructor kills and reaps our child before `other`'s state
    // moves in.
    Process old(std::move(*this));  // ends our child, if any
    state_ = std::move(other.state_);
  }
  return *this;
}

pid_t Process::pid() const { return state_->pid; }

// Returns bad_file_descriptor once stdin is closed, and timed_out at the deadline, possibly after
// writing part of the bytes. The pump keeps reading stdout and stderr while it writes, so a child
// blocked on full output cannot stall the write.
std::error_code Process::write_stdin(std::span<const uint8_t> bytes, Deadline deadline) {
  if (state_->in < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  WriteJob job{bytes, {}};
  const bool done = state_->pump(
      deadline, [&] { return job.rest.empty() || job.error; }, &job, false);
  if (!done) return std::make_error_code(std::errc::timed_out);
  return job.error;
}

std::error_code Process::write_stdin(std::string_view text, Deadline deadline) {
  return write_stdin(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                     deadline);
}

void Process::close_stdin() {
  if (state_->in >= 0) close(state_->in);
  state_->in = -1;
}

void Process::close_output(Output which) { state_->output(which).end(); }

// Returns fewer than `n` bytes when the output ends or the deadline passes. Whatever is returned
// is consumed.
Bytes Process::read(Output which, size_t n, Deadline deadline) {
  OutputPipe& p = state_->output(which);
  state_->pump(
      deadline, [&] { return p.unread().size() >= n || p.ended(); }, nullptr, false);
  return p.take(n);
}

Bytes Process::read_to_eof(Output which, Deadline deadline) {
  OutputPipe& p = state_->output(which);
  state_->pump(
      deadline, [&] { return p.ended(); }, nullptr, false);
  return p.take(SIZE_MAX);
}

std::optional<std::string> Process::read_line(Output which, Deadline deadline) {
  OutputPipe& p = state_->output(which);
  // `scanned` stops each pump round from searching bytes again that were already found to hold no
  // line feed.
  size_t scanned = 0;  // bytes already known to hold no line feed
  std::optional<size_t> line_end;
  const auto has_line = [&] {
    const std::span<const uint8_t> unread = p.unread();
    const auto it = std::find(unread.begin() + static_cast<ptrdiff_t>(scanned), unread.end(), '\n');
    scanned = unread.size();
    if (it != unread.end()) line_end = static_cast<size_t>(it - unread.begin());
    return line_end.has_value();
  };
  state_->pump(
      deadline, [&] { return has_line() || p.ended(); }, nullptr, false);
  // The output may have ended after bytes that were not scanned yet.
  if (!line_end && !has_line()) return std::nullopt;
  // Example: with "ab\ncd" unread, this returns "ab" and leaves "cd". Without a line feed, the
  // function returns nullopt and takes nothing.
  Bytes line = p.take(*line_end + 1);
  line.pop_back();
  return to_text(line);
}

bool Process::at_eof(Output which) const {
  const OutputPipe& p = state_->output(which);
  return p.ended() && p.unread().empty();
}

std::error_code Process::send_control(const nlohmann::json& message, Deadline deadline) {
  return write_stdin(encode_control(message), deadline);
}

std::error_code Process::send_data(uint32_t stream, std::span<const uint8_t> payload,
                                   Deadline deadline) {
  return write_stdin(encode_data(stream, payload), deadline);
}

std::error_code Process::send_data(uint32_t stream, std::string_view payload, Deadline deadline) {
  return write_stdin(encode_data(stream, payload), deadline);
}

Frame Process::next_frame(Deadline deadline) {
  if (!state_->skipped.empty()) {
    Frame f = std::move(state_->skipped.front());
    state_->skipped.pop_front();
    return f;
  }
  return state_->read_frame(deadline);
}

// Kept frames are searched first, in order. A timeout, kEof or kBad ends the wait with nullopt,
// and those results are not kept.
std::optional<nlohmann::json> Process::wait_for(
    const std::function<bool(const nlohmann::json&)>& matches, Deadline deadline) {
  std::deque<Frame>& skipped = state_->skipped;
  for (auto it = skipped.begin(); it != skipped.end(); ++it) {
    if (it->is_control() && matches(it->control)) {
      nlohmann::json message = std::move(it->control);
      skipped.erase(it);
      return message;
    }
  }
  for (;;) {
    Frame f = state_->read_frame(deadline);
    if (f.is_control() && matches(f.control)) return std::move(f.control);
    if (!f.is_control() && !f.is_data()) return std::nullopt;
    skipped.push_back(std::move(f));
  }
}

std::optional<nlohmann::json> Process::wait_for_type(std::string_view type, Deadline deadline) {
  return wait_for(
      [type](const nlohmann::json& m) {
        const auto it = m.find("type");
        // A message matches only when it has a "type" whose value is a string equal to `type`.
        return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == type;
      },
      deadline);
}

// Counts the bytes already kept for the stream, then reads frames, keeping each one, until `n` are
// there. It then takes them from the front. Example: with n = 5 and payloads "abc" and "defg",
// "abc" is taken and its frame erased, "de" is taken, and "fg" stays in the frame.
std::optional<Bytes> Process::wait_for_data(uint32_t stream, size_t n, Deadline deadline) {
  std::deque<Frame>& skipped = state_->skipped;
  const auto of_stream = [stream](const Frame& f) { return f.is_data() && f.stream == stream; };
  size_t have = 0;
  for (const Frame& f : skipped) {
    if (of_stream(f)) have += f.payload.size();
  }
  while (have < n) {
    Frame f = state_->read_frame(deadline);
    if (!f.is_control() && !f.is_data()) return std::nullopt;
    if (of_stream(f)) have += f.payload.size();
    skipped.push_back(std::move(f));
  }
  Bytes out;
  out.reserve(n);
  for (auto it = skipped.begin(); out.size() < n;) {
    if (!of_stream(*it)) {
      ++it;
      continue;
    }
    const size_t part = std::min(n - out.size(), it->payload.size());
    out.insert(out.end(), it->payload.begin(), it->payload.begin() + static_cast<ptrdiff_t>(part));
    if (part < it->payload.size()) {
      it->payload.erase(it->payload.begin(), it->payload.begin() + static_cast<ptrdiff_t>(part));
      break;
    }
    it = skipped.erase(it);
  }
  return out;
}

std::deque<Frame>& Process::skipped() { return state_->skipped; }

std::optional<ExitStatus> Process::wait(Deadline deadline) {
  State& s = *state_;
  // This blocks until the child ends, whatever the deadline. Otherwise the pump reaps the child
  // once the process descriptor turns readable.
  if (s.pidfd < 0 && !s.status) s.reap(0);  // no process descriptor: wait without a deadline
  s.pump(
      deadline, [&] { return s.status.has_value(); }, nullptr, true);
  return s.status;
}

void Process::kill(int signal) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!state_->status) ::kill(state_->pid, signal);
}

}  // namespace host
