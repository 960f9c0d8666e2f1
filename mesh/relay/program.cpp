// lorquin-relay's process: log lines, signals, threads and exit statuses.
#include "program.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include "lorquin/write_all.h"
#include "stun_responder.h"

namespace relay_server {

std::string format_log_line(std::uint64_t epoch_ms, std::string_view event,
                            nlohmann::json fields) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["t"] = epoch_ms;
  fields["event"] = event;
  // Replacement of invalid UTF-8 keeps a line from failing on odd input (a request path).
  return fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

LogSink stderr_log() {
  auto mu = std::make_shared<std::mutex>();
  return [mu](std::string_view event, nlohmann::json fields) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const auto line = format_log_line(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), event,
                                      std::move(fields));
    std::lock_guard lock(*mu);
    (void)lorquin::write_all(
        2, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  };
}

int run_relay(const CommandLine& command_line) {
  signal(SIGPIPE, SIG_IGN);
  // Each client holds a descriptor: the soft limit goes up to the hard one (the server keeps its
  // client limit within what is then allowed, and says so in the "listening" line).
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &nofile);  // the old limit stays when it fails
  }
  const auto log = stderr_log();
  // One event loop per thread, each run by its thread alone, and clients spread over them: a
  // client's reading, writing and timers stay on one thread, without the wake-ups and lock
  // hand-offs of threads sharing one loop. The first loop also runs the listener and signals.
  asio::io_context io(1);
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<asio::any_io_executor> client_executors{io.get_executor()};
  for (unsigned i = 1; i < command_line.threads; ++i) {
    more_loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*more_loops.back()));
    client_executors.push_back(more_loops.back()->get_executor());
  }
  // The stop signals are caught before the server says it is listening: a signal sent as soon
  // as that line appears is queued for the handler below, not the default action.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The STUN responder is bound before the server says it is listening: an endpoint started once
  // that line is out finds both, and its first binding request is answered.
  std::shared_ptr<StunResponder> stun;
  if (command_line.stun_port) {
    auto s = StunResponder::start(
        io.get_executor(),
        asio::ip::udp::endpoint(command_line.settings.listen.address(), *command_line.stun_port));
    if (!s) {
      log("listen_failed", {{"error", s.error().message()}, {"stun", true}});
      return kExitNoListen;
    }
    stun = std::move(*s);
  }
  auto server =
      Server::start(io.get_executor(), command_line.settings, log, std::move(client_executors));
  if (!server) {
    if (stun) stun->stop();
    const bool cert = server.error().category() == mesh::relay::gnutls_category();
    log(cert ? "certificate_failed" : "listen_failed", {{"error", server.error().message()}});
    return cert ? kExitNoCertificate : kExitNoListen;
  }
  signals.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    if (stun) stun->stop();
    asio::co_spawn(io, (*server)->stop(), [&io](std::exception_ptr) { io.stop(); });
  });
  std::vector<std::thread> threads;
  // Once the server has stopped (or failed), the other loops stop as the first one did.
  auto stop_all = [&] {
    io.stop();
    keep_running.clear();
    for (auto& loop : more_loops) loop->stop();
    for (auto& t : threads) t.join();
  };
  try {
    for (auto& loop : more_loops) threads.emplace_back([l = loop.get()] { l->run(); });
    io.run();
  } catch (...) {
    stop_all();
    return kExitNoRuntime;
  }
  stop_all();
  return kExitOk;
}

}  // namespace relay_server
