// Header-only: hosts made of network namespaces for tests and benchmarks that need a local
// network of their own. BridgedHosts makes n hosts (10.77.0.1.. /24) whose veths meet on a
// bridge in one more namespace, all named after the process and removed when the value goes;
// HostThread runs an io_context on a thread that entered one host's namespace first, so every
// socket its work opens, and every interface scan, belongs to that host. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace lorquin::netns {

// Runs a shell command; true when it exited with status 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

class BridgedHosts {
 public:
  explicit BridgedHosts(int hosts) : hosts_(hosts), tag_("lqm" + std::to_string(::getpid())) {
    const std::string br = tag_ + "br";
    ok_ = sh("ip netns add " + br) && sh("ip -n " + br + " link add br0 type bridge") &&
          sh("ip -n " + br + " link set br0 type bridge mcast_snooping 0") &&
          sh("ip -n " + br + " link set br0 up");
    for (int i = 1; ok_ && i <= hosts_; ++i) {
      const std::string ns = host(i), v = veth(i), b = tag_ + "b" + std::to_string(i);
      ok_ = sh("ip netns add " + ns) &&
            sh("ip -n " + ns + " link add " + v + " type veth peer name " + b + " netns " + br) &&
            sh("ip -n " + br + " link set " + b + " master br0 up") &&
            sh("ip -n " + ns + " addr add " + ip(i) + "/24 dev " + v) &&
            sh("ip -n " + ns + " link set lo up") &&
            sh("ip -n " + ns + " link set " + v + " multicast on up");
    }
  }
  ~BridgedHosts() {
    for (int i = 1; i <= hosts_; ++i) (void)sh("ip netns del " + host(i) + " 2>/dev/null");
    (void)sh("ip netns del " + tag_ + "br 2>/dev/null");
  }
  BridgedHosts(const BridgedHosts&) = delete;
  BridgedHosts& operator=(const BridgedHosts&) = delete;

  bool ok() const { return ok_; }
  // Host i (from 1): its namespace, its veth and its address.
  std::string host(int i) const { return tag_ + "h" + std::to_string(i); }
  std::string veth(int i) const { return tag_ + "v" + std::to_string(i); }
  static std::string ip(int i) { return "10.77.0." + std::to_string(i); }

 private:
  int hosts_;
  std::string tag_;
  bool ok_ = false;
};

class HostThread {
 public:
  explicit HostThread(const std::string& ns) {
    std::promise<bool> entered;
    auto done = entered.get_future();
    thread_ = std::thread([this, ns, p = std::move(entered)]() mutable {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      p.set_value(ok);
      if (ok) io_.run();
    });
    ok_ = done.get();
  }
  ~HostThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  bool ok() const { return ok_; }
  asio::io_context& io() { return io_; }

  // Runs `aw` on the host's thread and returns its value. A deadline that passes ends the
  // process: the coroutine still refers to the caller's objects.
  template <typename T>
  T run(asio::awaitable<T> aw, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "deadline passed on a namespace host\n");
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace lorquin::netns
