// Host-side client for tests, benchmarks and the demo: spawns a program with pipes on its
// standard descriptors (and extra inherited ones), writes to it, reads its output with
// deadlines, speaks the frames of the sidecar's host link, and collects its exit status.
// One Process is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A deadline `timeout` from now.
inline Deadline after(Clock::duration timeout) { return Clock::now() + timeout; }

// The path of a built program: $LORQUIN_BIN_DIR/<name> (the test environment sets it), or
// <name> alone when the variable is unset.
std::string bin_path(std::string_view name);

// ---- Frames of the host link --------------------------------------------------------------

inline constexpr std::uint8_t kControlType = 0;
inline constexpr std::uint8_t kDataType = 1;

// Header (u32 big-endian body length, type byte) and body.
std::string encode_frame(std::uint8_t type, std::string_view body);
// A control frame around the compact JSON text of `message` (keys in byte order).
std::string encode_control(const Json& message);
// A data frame: stream id (u32 big-endian) and payload.
std::string encode_data(std::uint32_t stream, std::string_view payload);

// One frame read from a program's standard output.
struct Frame {
  std::uint8_t type = 0;
  std::string body;      // the whole body as it came
  Json control;          // type 0 with a body that parses as JSON; null otherwise
  std::uint32_t stream = 0;  // type 1 with a body of at least 4 bytes
  std::string payload;       // type 1: the bytes after the stream id

  bool is_control() const { return type == kControlType; }
  bool is_data() const { return type == kDataType; }
  // The "type" text of a control message; empty when there is none.
  std::string message_type() const;
};

// ---- Processes ----------------------------------------------------------------------------

struct SpawnOptions {
  std::string path = {};               // executed as is (no PATH search)
  std::vector<std::string> args = {};  // argv[1...]; argv[0] is `path`
  // Environment entries added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Extra descriptors for the child: {child fd, parent fd}. The parent keeps its own copy.
  // A child fd of 0, 1 or 2 replaces that pipe (its end in this process then reads end of
  // input at once).
  std::vector<std::pair<int, int>> fds = {};
};

// How a child ended: exited with `code`, or killed by `signal`.
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exit_code(int c) { return {true, c, 0}; }
  static ExitStatus killed_by(int s) { return {false, 0, s}; }
};
std::string to_string(const ExitStatus& status);

// A running child with pipes on 0, 1 and 2. Standard output and error are read into buffers
// by every waiting call (so a child that writes a lot to either never blocks on it while this
// process waits for something else). Destroying a Process that has not been reaped kills it
// with SIGKILL and reaps it. Spawning ignores SIGPIPE in this process (a write to a child
// that has gone fails instead); the child starts with SIGPIPE at its default action and no
// signals blocked.
class Process {
 public:
  // Throws std::system_error when the program cannot be started (exec failures included).
  static Process spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // -- standard input
  // Writes all of `bytes` before `deadline`; false when the pipe fails (the child closed it
  // or has gone), stdin was closed, or the deadline passed (part may have been written).
  bool write(std::string_view bytes, Deadline deadline);
  bool write(std::string_view bytes) { return write(bytes, after(std::chrono::seconds(60))); }
  void close_stdin();

  // -- raw output
  // Exactly `n` bytes of standard output, or nullopt at the deadline or the end of output
  // (nothing is consumed then).
  std::optional<std::string> read_stdout(std::size_t n, Deadline deadline);
  // Everything up to the end of standard output, or nullopt at the deadline.
  std::optional<std::string> read_stdout_to_end(Deadline deadline);
  // Standard error up to its end (or up to the deadline): all of it, including what earlier
  // calls collected. Does not consume it.
  std::string read_all_stderr(Deadline deadline);
  // What standard error has brought so far.
  const std::string& stderr_text() const { return err_; }
  // Whether standard output has ended (and everything buffered was taken).
  bool stdout_ended() const {
    return stdout_eof_ && out_.size() == stdout_taken_ && backlog_.empty();
  }

  // -- frames
  bool send_control(const Json& message, Deadline deadline);
  bool send_control(const Json& message) { return write(encode_control(message)); }
  bool send_data(std::uint32_t stream, std::string_view payload) {
    return write(encode_data(stream, payload));
  }
  // The next frame: first the frames that wait_for kept back, then from standard output.
  // nullopt at the deadline or at the end of output (stdout_ended() tells which; a partial
  // frame at the end is left unread).
  std::optional<Frame> next_frame(Deadline deadline);
  // The next control message for which `match` is true. Frames before it that do not match
  // (control or data) are kept, in order, and later returned by next_frame, wait_for and
  // wait_for_data; nothing is discarded. nullopt at the deadline or the end of output.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, Deadline deadline);
  // wait_for a control message whose "type" is `type`.
  std::optional<Json> wait_for_type(std::string_view type, Deadline deadline);
  // Exactly `n` payload bytes of stream `stream`, taken from its data frames in order (other
  // frames are kept as in wait_for; a frame's bytes beyond `n` are kept for the next call).
  std::optional<std::string> wait_for_data(std::uint32_t stream, std::size_t n, Deadline deadline);
  // Frames that were read but not yet taken.
  const std::deque<Frame>& kept_frames() const { return backlog_; }

  // -- exit
  // The exit status, waiting until the deadline; nullopt if still running then.
  std::optional<ExitStatus> wait_exit(Deadline deadline);
  // Sends a signal (if the child has not been reaped).
  void kill(int signal);

 private:
  Process() = default;
  // Waits for output (and, with want_write, room in stdin) until the deadline; reads what
  // has come into the buffers. Returns false at the deadline.
  bool pump(Deadline deadline, bool want_write, bool want_exit = false);
  std::size_t stdout_available() const { return out_.size() - stdout_taken_; }
  std::string take_stdout(std::size_t n);
  std::optional<Frame> take_wire_frame();
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool stdout_eof_ = false;
  bool stderr_eof_ = false;
  std::string out_;
  std::string err_;
  std::size_t stdout_taken_ = 0;  // bytes at the front of stdout_ already consumed
  std::deque<Frame> backlog_;
  std::optional<ExitStatus> status_;
};

}  // namespace host
