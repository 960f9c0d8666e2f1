/*
 * Tests the child-process harness: spawning programs with arguments, environment and extra
 * descriptors, exchanging framed control and data messages with a child that echoes them, reading
 * its output and error streams, and observing exit statuses and signals. Frames come back in the
 * order they were written. The wait_for_type and wait_for_data calls set aside the frames they
 * pass over, and next_frame hands those back before reading anything new. Every wait is bounded by
 * after(...), so a hung child makes a test fail instead of stalling it.
 */
#include "host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace host {
namespace {

using namespace std::chrono_literals;

// Runs `script` under /bin/sh -c; any path and args in `options` are overwritten, while fds and
// env pass through.
Process shell(const std::string& script, SpawnOptions options = {}) {
  options.path = "/bin/sh";
  options.args = {"-c", script};
  return Process::spawn(options);
}

TEST(HostProcess, FramesEchoedBackDecodeInOrder) {
  Process cat = Process::spawn({.path = "/bin/cat"});
  ASSERT_TRUE(cat.send_control({{"type", "hello"}, {"protocol", 2}}));
  ASSERT_TRUE(cat.send_data(7, "abc"));
  // A control-typed frame whose body is not JSON still decodes: the test below expects a null
  // control value with the raw body kept.
  ASSERT_TRUE(cat.write(encode_frame(kControlType, "not json")));
  cat.close_stdin();

  auto hello = cat.next_frame(after(30s));
  ASSERT_TRUE(hello);
  // The object was sent with "type" first, but it comes back with its keys in sorted order.
  EXPECT_EQ(hello->body, R"({"protocol":2,"type":"hello"})");
  EXPECT_EQ(hello->message_type(), "hello");
  auto data = cat.next_frame(after(30s));
  ASSERT_TRUE(data && data->is_data());
  EXPECT_EQ(data->stream, 7u);
  EXPECT_EQ(data->payload, "abc");
  auto bad = cat.next_frame(after(30s));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->control.is_null());
  EXPECT_EQ(bad->body, "not json");
  // Closing stdin lets cat exit, so this wait ends because output ended, not because of the
  // deadline.
  EXPECT_FALSE(cat.next_frame(after(30s)));
  EXPECT_TRUE(cat.stdout_ended());
  EXPECT_EQ(cat.wait_exit(after(30s)), ExitStatus::exit_code(0));
}

TEST(HostProcess, WaitForKeepsWhatItPassesOver) {
  Process cat = Process::spawn({.path = "/bin/cat"});
  std::string input = encode_control({{"type", "a"}}) + encode_data(1, "hello") +
                      encode_control({{"type", "b"}}) + encode_data(2, "x") +
                      encode_data(1, " world") + encode_control({{"type", "c"}});
  ASSERT_TRUE(cat.write(input));

  auto c = cat.wait_for_type("c", after(30s));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["type"], "c");
  // Reaching "c" passed over a, hello, b, x and " world": five frames set aside.
  EXPECT_EQ(cat.kept_frames().size(), 5u);
  EXPECT_EQ(cat.wait_for_data(1, 7, after(30s)), "hello w");
  EXPECT_EQ(cat.wait_for_type("b", after(30s)).value_or(Json())["type"], "b");
  EXPECT_EQ(cat.wait_for_data(1, 4, after(30s)), "orld");

  auto a = cat.next_frame(after(30s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_type(), "a");
  auto x = cat.next_frame(after(30s));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->stream, 2u);
  EXPECT_TRUE(cat.kept_frames().empty());

  // Nothing more comes: the deadline ends the wait and the output has not ended.
  EXPECT_FALSE(cat.next_frame(after(20ms)));
  EXPECT_FALSE(cat.wait_for_type("z", after(20ms)));
  EXPECT_FALSE(cat.stdout_ended());
}

TEST(HostProcess, ExtraDescriptorsReachTheChild) {
  int in[2], out[2];
  // The pipes are close-on-exec, so these descriptors reach the child only through the fds mapping
  // being tested.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Map them crosswise onto the child's 3 and 4, whatever numbers they have here.
  Process child = shell("cat <&3 >&4", {.fds = {{3, in[0]}, {4, out[1]}}});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "vectors", 7), 7);
  ::close(in[1]);
  EXPECT_EQ(child.wait_exit(after(30s)), ExitStatus::exit_code(0));
  char buf[16];
  // One read is enough: the child has exited and its 7 bytes fit the 16-byte buffer.
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "vectors");
}

TEST(HostProcess, ExitStatusesAndSignals) {
  EXPECT_EQ(shell("exit 3").wait_exit(after(30s)), ExitStatus::exit_code(3));
  // The shell signals itself, so the status is the signal and not an exit code.
  EXPECT_EQ(shell("kill -TERM $$").wait_exit(after(30s)), ExitStatus::killed_by(SIGTERM));
  Process sleeper = shell("exec sleep 1000");
  // A short deadline on a running child yields no status, not an error.
  EXPECT_EQ(sleeper.wait_exit(after(20ms)), std::nullopt);
  sleeper.kill(SIGKILL);
  EXPECT_EQ(sleeper.wait_exit(after(30s)), ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(to_string(ExitStatus::exit_code(64)), "exit 64");
}

TEST(HostProcess, OutputErrorAndEnvironment) {
  // The variable is set for the child only; echo adds a newline and printf does not.
  Process p = shell("echo \"$LORQUIN_TEST_VALUE\" >&2; printf out",
                    {.env = {{"LORQUIN_TEST_VALUE", "from host"}}});
  EXPECT_EQ(p.read_stdout_to_end(after(30s)), "out");
  EXPECT_EQ(p.read_all_stderr(after(30s)), "from host\n");
  EXPECT_EQ(p.wait_exit(after(30s)), ExitStatus::exit_code(0));
}

// A child that fills standard error while the test waits on standard output does not block.
TEST(HostProcess, ChattyStandardErrorDoesNotBlockTheChild) {
  // One MiB on stderr is more than a pipe holds, so the harness must drain stderr while the test
  // waits on stdout.
  Process p = shell("head -c 1048576 /dev/zero >&2; printf done");
  EXPECT_EQ(p.read_stdout(4, after(60s)), "done");
  EXPECT_EQ(p.read_all_stderr(after(60s)).size(), 1048576u);
}

TEST(HostProcess, ChildStartsWithBrokenPipeAtItsDefault) {
  ::signal(SIGPIPE, SIG_IGN);
  Process p = shell("grep SigIgn /proc/self/status");
  auto line = p.read_stdout_to_end(after(30s));
  ASSERT_TRUE(line);
  // SigIgn is a hex mask; SIGPIPE (13) is bit 12, the fourth hex digit from the right.
  std::string mask = line->substr(line->find_first_of("0123456789abcdef"));
  mask = mask.substr(0, mask.find('\n'));
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << *line;
}

TEST(HostProcess, SpawnFailureThrowsAndDestructionKills) {
  // A program that cannot be started surfaces in the parent as an exception.
  EXPECT_THROW(Process::spawn({.path = "/nonexistent/program"}), std::system_error);
  pid_t pid;
  {
    Process p = shell("exec sleep 1000");
    pid = p.pid();
    // Signal 0 only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  // ESRCH means the child is not even a zombie: it was killed and waited for.
  EXPECT_EQ(errno, ESRCH);
}

TEST(HostProcess, WriteFailsOnceTheChildHasGone) {
  Process p = shell("exit 0");
  ASSERT_EQ(p.wait_exit(after(30s)), ExitStatus::exit_code(0));
  // Once the child has exited, its end of stdin is gone, so the write is expected to fail rather
  // than succeed.
  EXPECT_FALSE(p.write(std::string(1 << 20, 'x'), after(30s)));
}

}  // namespace
}  // namespace host
