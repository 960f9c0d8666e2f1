// A program started as a child process with pipes on its standard descriptors, as the host
// application starts our programs: writing its input, reading its output and frames with
// deadlines, and its exit status. One Process is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames.h"

namespace host {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long a test waits for something that should happen promptly when nothing is wrong: long
// enough for a loaded machine or a sanitizer build, short of the test's own time limit.
inline constexpr std::chrono::seconds kGenerous{60};

inline Deadline after(Clock::duration wait) { return Clock::now() + wait; }

// The path of a program built by this project: $LORQUIN_BIN_DIR/name, or when that is unset or
// empty, `name` in the folder of the running program (the build puts every program in bin/), so
// a test or benchmark finds its siblings from any working directory.
std::string built_program(std::string_view name);

// What the child gets on one of its descriptors 0, 1 and 2.
enum class Stdio {
  kPipe,     // a pipe to this Process
  kClosed,   // nothing: the descriptor is closed when the program starts
  kInherit,  // the same descriptor of the test process
};

struct SpawnOptions {
  std::string program = "";                                   // a path; PATH is not searched
  std::vector<std::string> args = {};                         // after argv[0] (the path)
  std::vector<std::pair<std::string, std::string>> env = {};  // added to, or replacing in, ours
  // Child descriptor `first` becomes a copy of our descriptor `second`. Every other descriptor
  // from 3 up is closed in the child. A `first` of 0, 1 or 2 takes the place of that standard
  // descriptor (give it Stdio::kClosed then, so that no pipe is made for it).
  std::vector<std::pair<int, int>> fds = {};
  Stdio in = Stdio::kPipe;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
};

// `options` run in the network namespace `netns` (one that `ip netns add` made), through
// `ip netns exec`, which enters it and then replaces itself with the program: the child's pid is
// the program's. An empty `netns` leaves `options` as they are.
SpawnOptions in_netns(SpawnOptions options, const std::string& netns);

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when `signaled`

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killed_by(int signal) { return {true, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);

enum class Output { kStdout, kStderr };

// The child is started by the constructor and, unless it has been waited for, killed with SIGKILL
// and reaped by the destructor, so no child outlives its Process. While any call waits, all of
// the child's output pipes are read into buffers, so a child never blocks on a full pipe that the
// test is not reading at that moment. The first Process sets SIGPIPE to be ignored in the test
// process, so a write to a child that closed its input fails with EPIPE; children start with the
// default SIGPIPE action and an empty signal mask.
class Process {
 public:
  // Throws std::system_error when the pipes cannot be made or the program cannot be started
  // (a missing program is ENOENT), std::invalid_argument for a negative child descriptor.
  explicit Process(SpawnOptions options);
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input. Errors: broken_pipe when the child's
  // end is closed, timed_out at the deadline (part of the bytes may have been written),
  // bad_file_descriptor when our end is closed or was never a pipe.
  [[nodiscard]] std::error_code write_stdin(std::span<const uint8_t> bytes,
                                            Deadline deadline = after(kGenerous));
  [[nodiscard]] std::error_code write_stdin(std::string_view text,
                                            Deadline deadline = after(kGenerous));
  void close_stdin();
  // Closes our end of an output pipe; the child's writes to it then fail with EPIPE.
  void close_output(Output which);

  // Up to `n` bytes of output: exactly `n` unless the output ends or the deadline passes first,
  // in which case what there is.
  Bytes read(Output which, size_t n, Deadline deadline = after(kGenerous));
  // Everything until the output ends, or until the deadline (then at_eof() is false).
  Bytes read_to_eof(Output which, Deadline deadline = after(kGenerous));
  // The next line without its line feed; nullopt when the output ends or the deadline passes
  // before a whole line (the partial line stays to be read).
  std::optional<std::string> read_line(Output which, Deadline deadline = after(kGenerous));
  // True when the output has ended and every byte of it has been read.
  bool at_eof(Output which) const;
  std::string stderr_text(Deadline deadline = after(kGenerous)) {
    return to_text(read_to_eof(Output::kStderr, deadline));
  }

  // Host link frames on standard input and output.
  [[nodiscard]] std::error_code send_control(const nlohmann::json& message,
                                             Deadline deadline = after(kGenerous));
  [[nodiscard]] std::error_code send_data(uint32_t stream, std::span<const uint8_t> payload,
                                          Deadline deadline = after(kGenerous));
  [[nodiscard]] std::error_code send_data(uint32_t stream, std::string_view payload,
                                          Deadline deadline = after(kGenerous));
  // The next frame from standard output: first the frames that wait_for() skipped, in order,
  // then new ones. kTimeout keeps a partly read frame for the next call; kBad repeats forever.
  Frame next_frame(Deadline deadline = after(kGenerous));
  // The first control message, oldest first, that satisfies `matches`: it is taken from the
  // skipped frames if one there matches, else read. Frames read on the way that do not match
  // (control and data) are kept in skipped(), in order, for next_frame() and later wait_for()
  // calls. nullopt when the output ends, turns bad or the deadline passes first.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& matches,
                                         Deadline deadline = after(kGenerous));
  // wait_for() the first control message whose "type" is `type`.
  std::optional<nlohmann::json> wait_for_type(std::string_view type,
                                              Deadline deadline = after(kGenerous));
  // Exactly `n` payload bytes of `stream`, from its data frames in order. Frames of other streams
  // and control messages read on the way are kept in skipped(), as by wait_for(); payload bytes
  // beyond `n` stay in their frame for the next call. nullopt when the output ends, turns bad or
  // the deadline passes before `n` bytes have come; nothing is taken then.
  std::optional<Bytes> wait_for_data(uint32_t stream, size_t n,
                                     Deadline deadline = after(kGenerous));
  // Frames read but not yet handed out, oldest first; callers may inspect or clear them.
  std::deque<Frame>& skipped();

  // The exit status once the child has ended (reaping it), nullopt if it is still running at the
  // deadline. Later calls return the same status.
  std::optional<ExitStatus> wait(Deadline deadline = after(kGenerous));
  // Sends `signal` to the child unless it has already been reaped.
  void kill(int signal = SIGKILL);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace host
