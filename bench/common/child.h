// Starting and reaping the packaged reference programs that the benchmarks compare against.
// Header-only: each benchmark is one program that includes it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string>
#include <iterator>
#include <sstream>
#include <fstream>
#include <vector>

extern char** environ;

namespace bench {

// Runs `args` (args[0] a path); standard output and error go to `output_file`, or to /dev/null
// when it is empty. Returns the child's pid, or -1 when it could not be started.
inline pid_t spawn(std::vector<std::string> args, const std::string& output_file) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const char* out = output_file.empty() ? "/dev/null" : output_file.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Exit {
  int code = -1;      // exit status, or -1 when the child did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  double cpu_s = 0;   // user + system CPU seconds the child used
};

// Waits for `pid` to end.
inline Exit wait_exit(pid_t pid) {
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          tv(ru.ru_utime) + tv(ru.ru_stime)};
}

// Waits for `pid` to end, and ends it with SIGKILL once `limit` has passed (a server whose
// client never reached it waits forever otherwise).
inline Exit wait_exit_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int rv = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rv == 0 && info.si_pid != 0) break;  // ended: reaped below
    if (rv < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wait_exit(pid);
}

// CPU seconds a running process has used so far.
inline double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
