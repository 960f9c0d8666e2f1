// The host-side Process against small children (/bin/cat, /bin/sh): frames through a pipe,
// deadlines, exit statuses and signals, descriptors given to and closed in the child.
#include "process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace host {
namespace {

using std::chrono::milliseconds;

Process shell(std::string script, SpawnOptions options = {}) {
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return Process(std::move(options));
}

TEST(HostProcess, FramesRoundTripThroughCat) {
  Process cat({.program = "/bin/cat"});
  const Bytes big(65532, 0x5A);
  ASSERT_FALSE(cat.send_control({{"type", "hello"}, {"protocol", 1}}));
  ASSERT_FALSE(cat.send_data(42, big));
  ASSERT_FALSE(cat.write_stdin(encode_control_body(" {\"type\":\"x\"}\n")));
  ASSERT_FALSE(cat.send_data(0, Bytes{}));

  Frame f = cat.next_frame();
  ASSERT_TRUE(f.is_control()) << f;
  EXPECT_EQ(f.control, (nlohmann::json{{"type", "hello"}, {"protocol", 1}}));
  f = cat.next_frame();
  ASSERT_TRUE(f.is_data()) << f;
  EXPECT_EQ(f.stream, 42u);
  EXPECT_EQ(f.payload, big);
  f = cat.next_frame();
  EXPECT_EQ(f.type(), "x") << f;
  EXPECT_EQ(to_text(f.body), " {\"type\":\"x\"}\n");
  f = cat.next_frame();
  ASSERT_TRUE(f.is_data()) << f;
  EXPECT_EQ(f.stream, 0u);

  cat.close_stdin();
  EXPECT_EQ(cat.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(cat.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(cat.wait(), ExitStatus::exited(0));
}

TEST(HostProcess, WaitForKeepsSkippedFramesInOrder) {
  Process cat({.program = "/bin/cat"});
  for (const char* type : {"a", "b", "c", "b"}) {
    ASSERT_FALSE(cat.send_control({{"type", type}}));
    ASSERT_FALSE(cat.send_data(1, std::string_view(type, 1)));
  }
  const std::optional<nlohmann::json> c = cat.wait_for_type("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (nlohmann::json{{"type", "c"}}));
  ASSERT_EQ(cat.skipped().size(), 4u);  // a, data, b, data

  // A match among the skipped frames is taken from there, the oldest first.
  const nlohmann::json b = {{"type", "b"}};
  EXPECT_EQ(cat.wait_for_type("b"), b);
  ASSERT_EQ(cat.skipped().size(), 3u);

  const std::vector<std::string> want = {"control a", "data a",    "data b",
                                         "data c",    "control b", "data b"};
  for (const std::string& w : want) {
    const Frame f = cat.next_frame();
    const std::string got = f.is_control() ? "control " + f.type()
                            : f.is_data()  ? "data " + to_text(f.payload)
                                           : "other";
    EXPECT_EQ(got, w);
  }
  EXPECT_TRUE(cat.skipped().empty());

  // Nothing else arrives: the wait ends at its deadline and keeps nothing.
  EXPECT_EQ(cat.wait_for_type("z", after(milliseconds(50))), std::nullopt);
  cat.close_stdin();
  EXPECT_EQ(cat.wait_for_type("z"), std::nullopt);
}

TEST(HostProcess, WaitForDataCollectsOneStreamAndKeepsTheRest) {
  Process cat({.program = "/bin/cat"});
  ASSERT_FALSE(cat.send_data(1, "ab"));
  ASSERT_FALSE(cat.send_control({{"type", "between"}}));
  ASSERT_FALSE(cat.send_data(2, "other"));
  ASSERT_FALSE(cat.send_data(1, "cdef"));

  EXPECT_EQ(cat.wait_for_data(1, 3), to_bytes("abc"));
  // Not enough yet: nothing is taken.
  EXPECT_EQ(cat.wait_for_data(1, 4, after(milliseconds(50))), std::nullopt);
  ASSERT_FALSE(cat.send_data(1, "gh"));
  EXPECT_EQ(cat.wait_for_data(1, 4), to_bytes("defg"));
  EXPECT_EQ(cat.wait_for_data(1, 0), Bytes{});

  EXPECT_EQ(cat.next_frame().type(), "between");
  EXPECT_EQ(to_text(cat.next_frame().payload), "other");
  EXPECT_EQ(to_text(cat.next_frame().payload), "h");
  cat.close_stdin();
  EXPECT_EQ(cat.wait_for_data(1, 1), std::nullopt);
}

TEST(HostProcess, DeadlinesExpireWithoutLosingPartialInput) {
  Process cat({.program = "/bin/cat"});
  const auto start = Clock::now();
  EXPECT_EQ(cat.next_frame(after(milliseconds(100))).kind, Frame::Kind::kTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(cat.read(Output::kStderr, 1, after(milliseconds(20))), Bytes{});
  EXPECT_EQ(cat.wait(after(milliseconds(20))), std::nullopt);

  // A frame that arrives in pieces across timeouts.
  const Bytes frame = encode_control({{"type", "late"}});
  ASSERT_FALSE(cat.write_stdin(std::span(frame).first(3)));
  EXPECT_EQ(cat.next_frame(after(milliseconds(50))).kind, Frame::Kind::kTimeout);
  ASSERT_FALSE(cat.write_stdin(std::span(frame).subspan(3, 4)));
  EXPECT_EQ(cat.next_frame(after(milliseconds(50))).kind, Frame::Kind::kTimeout);
  ASSERT_FALSE(cat.write_stdin(std::span(frame).subspan(7)));
  EXPECT_EQ(cat.next_frame().type(), "late");

  // A line likewise.
  ASSERT_FALSE(cat.write_stdin("par"));
  EXPECT_EQ(cat.read_line(Output::kStdout, after(milliseconds(50))), std::nullopt);
  ASSERT_FALSE(cat.write_stdin("tial\nnext"));
  EXPECT_EQ(cat.read_line(Output::kStdout), "partial");
  cat.close_stdin();
  EXPECT_EQ(cat.read_line(Output::kStdout), std::nullopt);  // "next" has no line feed
  EXPECT_EQ(to_text(cat.read_to_eof(Output::kStdout)), "next");
  EXPECT_TRUE(cat.at_eof(Output::kStdout));
}

TEST(HostProcess, BadFrameEndsFrameReading) {
  Process cat({.program = "/bin/cat"});
  ASSERT_FALSE(cat.write_stdin(frame_header(0, 9)));
  ASSERT_FALSE(cat.send_control({{"type", "after"}}));
  for (int i = 0; i < 2; ++i) {
    const Frame f = cat.next_frame();
    EXPECT_EQ(f.kind, Frame::Kind::kBad);
    EXPECT_EQ(f.error, "unknown frame type");
  }
  EXPECT_EQ(cat.wait_for_type("after"), std::nullopt);
}

TEST(HostProcess, ExitStatusesAndSignals) {
  const struct {
    const char* script;
    ExitStatus want;
  } kCases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    Process child = shell(c.script);
    EXPECT_EQ(child.wait(), c.want);
    EXPECT_EQ(child.wait(), c.want);  // reaped once, remembered
  }
  Process cat({.program = "/bin/cat"});
  cat.kill(SIGINT);
  EXPECT_EQ(cat.wait(), ExitStatus::killed_by(SIGINT));
}

TEST(HostProcess, ChildHasDefaultSigpipeWhileWeSeeEpipe) {
  // We ignore SIGPIPE; the child must not inherit that, or it would not die here.
  Process yes = shell("while :; do echo y; done");
  ASSERT_EQ(yes.read_line(Output::kStdout), "y");
  yes.close_output(Output::kStdout);
  EXPECT_EQ(yes.wait(), ExitStatus::killed_by(SIGPIPE));

  Process closed = shell("exec 0<&-; echo closed; exec cat");
  ASSERT_EQ(closed.read_line(Output::kStdout), "closed");
  EXPECT_EQ(closed.write_stdin("x"), std::make_error_code(std::errc::broken_pipe));
  closed.close_stdin();
  EXPECT_EQ(closed.write_stdin("x"), std::make_error_code(std::errc::bad_file_descriptor));
}

TEST(HostProcess, WriteToAChildThatDoesNotReadTimesOut) {
  Process child = shell("echo started; exec sleep 600");
  ASSERT_EQ(child.read_line(Output::kStdout), "started");
  const Bytes lots(1 << 20, 0);
  EXPECT_EQ(child.write_stdin(lots, after(milliseconds(100))),
            std::make_error_code(std::errc::timed_out));
}

TEST(HostProcess, OutputIsDrainedWhileWaiting) {
  // Two megabytes do not fit in the pipes: the child finishes only if we read while we wait.
  Process child = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo end >&2");
  EXPECT_EQ(child.wait(), ExitStatus::exited(0));
  EXPECT_EQ(child.read_to_eof(Output::kStdout).size(), 1048576u);
  const std::string err = child.stderr_text();
  EXPECT_EQ(err.size(), 1048576u + 4);
  EXPECT_EQ(err.substr(err.size() - 4), "end\n");
}

// The descriptors open in a shell, listed by that shell: no pipeline, whose pipe descriptors the
// shell may still hold while ls runs, and a command after ls, so that the shell does not replace
// itself with ls.
constexpr const char* kListFds = "ls /proc/$$/fd; exit 0";

// The listing as numbers in ascending order.
std::string fd_list(const Bytes& ls_output) {
  std::vector<int> fds;
  std::string text = to_text(ls_output);
  for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    fds.push_back(std::stoi(text.substr(pos, end - pos)));
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + " ";
  return out;
}

// An anonymous file holding `text`, positioned at its start.
int memory_file(const std::string& text) {
  const int fd = memfd_create("host-test", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(HostProcess, ExtraDescriptorsAndNoOthers) {
  const int input = memory_file("from three");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int stray = open("/dev/null", O_RDONLY);  // without close-on-exec: must not leak anyway
  {
    Process child =
        shell(std::string("cat <&3 >&4; ") + kListFds, {.fds = {{3, input}, {4, ends[1]}}});
    close(ends[1]);
    EXPECT_EQ(fd_list(child.read_to_eof(Output::kStdout)), "0 1 2 3 4 ");
    EXPECT_EQ(child.wait(), ExitStatus::exited(0));
  }
  char buf[64];
  const ssize_t n = read(ends[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "from three");

  // A descriptor far up; those between stay closed.
  Process high = shell(kListFds, {.fds = {{9, input}}});
  EXPECT_EQ(fd_list(high.read_to_eof(Output::kStdout)), "0 1 2 9 ");

  // A standard descriptor from a file of ours.
  const int zero = memory_file("from zero");
  Process cat({.program = "/bin/cat", .fds = {{0, zero}}, .in = Stdio::kClosed});
  EXPECT_EQ(to_text(cat.read_to_eof(Output::kStdout)), "from zero");
  for (int fd : {input, zero, ends[0], stray}) close(fd);
}

TEST(HostProcess, StandardDescriptorsCanStartClosed) {
  const struct {
    Stdio in, err;
    const char* want;
  } kCases[] = {
      {Stdio::kClosed, Stdio::kClosed, "1 "},
      {Stdio::kPipe, Stdio::kClosed, "0 1 "},
      {Stdio::kClosed, Stdio::kInherit, "1 2 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Process child = shell(kListFds, {.in = c.in, .err = c.err});
    EXPECT_EQ(fd_list(child.read_to_eof(Output::kStdout)), c.want);
    EXPECT_EQ(child.wait(), ExitStatus::exited(0));
  }
  // Our side of a closed descriptor is at its end from the start.
  Process quiet = shell("exit 0", {.out = Stdio::kClosed, .err = Stdio::kClosed});
  EXPECT_TRUE(quiet.at_eof(Output::kStdout));
  EXPECT_EQ(quiet.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(quiet.stderr_text(), "");
  Process deaf = shell("exit 0", {.in = Stdio::kClosed});
  EXPECT_EQ(deaf.write_stdin("x"), std::make_error_code(std::errc::bad_file_descriptor));
}

TEST(HostProcess, EnvironmentAdditionsReplaceAndAdd) {
  ASSERT_EQ(setenv("HOST_TEST_KEPT", "kept", 1), 0);
  Process child = shell("echo \"$HOST_TEST_KEPT $HOST_TEST_NEW $HOME\"",
                        {.env = {{"HOST_TEST_NEW", "new"}, {"HOME", "/nowhere"}}});
  EXPECT_EQ(child.read_line(Output::kStdout), "kept new /nowhere");
  unsetenv("HOST_TEST_KEPT");
}

// Sets or unsets one environment variable for the life of the value, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BuiltProgram, ComesFromTheBinDirOrBesideTheRunningProgram) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string cwd = fs::current_path();
  // From a folder that holds no program of ours, so that a path relative to it finds nothing.
  ASSERT_EQ(chdir("/"), 0);
  {
    ScopedEnv set("LORQUIN_BIN_DIR", "/opt/lorquin/bin");
    EXPECT_EQ(built_program("lorquin-p2p"), "/opt/lorquin/bin/lorquin-p2p");
  }
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(unset == nullptr ? "unset" : "empty");
    ScopedEnv none("LORQUIN_BIN_DIR", unset);
    const std::string found = built_program(self.filename().string());
    EXPECT_TRUE(fs::path(found).is_absolute()) << found;
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(found, self, error)) << found << " " << error.message();
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(HostProcess, StartFailuresThrow) {
  try {
    Process missing({.program = "/nonexistent/program"});
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THROW(Process({.program = "/bin/cat", .fds = {{-1, 0}}}), std::invalid_argument);
}

TEST(HostProcess, DestructionKillsAndReapsTheChild) {
  pid_t pid;
  {
    Process child = shell("echo up; exec sleep 600");
    ASSERT_EQ(child.read_line(Output::kStdout), "up");
    pid = child.pid();
  }
  // Reaped: not even a zombie remains under this pid.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A moved-to Process owns the child; the moved-from one does nothing.
  Process a = shell("exec cat");
  Process b = std::move(a);
  ASSERT_FALSE(b.write_stdin("z\n"));
  EXPECT_EQ(b.read_line(Output::kStdout), "z");
}

}  // namespace
}  // namespace host
