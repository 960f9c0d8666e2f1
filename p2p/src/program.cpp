// The process shell of lorquin-p2p.
#include "program.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ipc/logger.h"
#include "lorquin/process_setup.h"
#include "node/dispatch.h"
#include "node/refusals.h"
#include "streams/stream_registry.h"

namespace p2p {
namespace {

// Starts the detached watchdog thread that ends the process with `status` after
// kExitWatchdogDelay. When no
// thread can be made, the shutdown goes on unguarded.
void start_exit_watchdog(int status) {
  try {
    std::thread(exit_watchdog, status).detach();
  } catch (const std::system_error&) {
  }
}

// True when `frame` is a control frame whose "type" is exactly "hello".
bool is_hello_frame(const HostFrame& frame) {
  const auto* control = std::get_if<ControlFrame>(&frame);
  return control != nullptr && read_string(control->object, "type") == "hello";
}

// The hello exchange: 0 when it succeeded, else the status to end with.
asio::awaitable<int> exchange_hello(Runtime& runtime, FrameSender own, Logger& logger,
                                    bool loopback_only) {
  co_await send_control(own, make_hello(loopback_only));
  std::optional<HostFrame> first = co_await read_host_frame_for(runtime.stdin_reader(), kHelloTimeout);
  if (!first || !is_hello_frame(*first)) {
    log_event(logger, "no_hello", Json::object());
    co_return kExitNoHello;
  }
  if (!hello_compatible(std::get<ControlFrame>(*first).object)) {
    log_event(logger, "protocol_mismatch", Json::object());
    co_await send_control(own, error_reply("hello", "protocol_mismatch", Json::object()));
    co_return kExitIncompatible;
  }
  co_return kExitOk;
}

// Reads and handles frames until the input ends (0) or the reader fails (2).
asio::awaitable<int> run_main_loop(Runtime& runtime, std::shared_ptr<Node> node) {
  for (;;) {
    HostFrame frame = co_await read_host_frame(runtime.stdin_reader());
    if (auto* control = std::get_if<ControlFrame>(&frame)) {
      co_await handle_control(node, std::move(control->object));
    } else if (auto* data = std::get_if<DataFrame>(&frame)) {
      co_await handle_data_frame(node, std::move(*data));
    } else if (std::holds_alternative<EndOfInput>(frame)) {
      co_return kExitOk;
    } else {
      log_event(*node->logger, "bad_input", Json::object());
      co_return kExitBadInput;
    }
  }
}

// Shutdown after the main loop: watchdog, connection closes, endpoint closes under one deadline.
asio::awaitable<void> shut_down(Runtime& runtime, std::shared_ptr<Node> node, int status) {
  start_exit_watchdog(status);

  std::vector<std::shared_ptr<EndpointState>> endpoints;
  {
    auto tables = node->tables.lock();
    for (auto& [id, conn] : tables->conns) conn.connection.close(0, "normal");
    endpoints.reserve(tables->endpoints.size());
    for (auto& [name, endpoint] : tables->endpoints) endpoints.push_back(std::move(endpoint));
    tables->endpoints.clear();
  }

  std::vector<DoneSignal> closes;
  closes.reserve(endpoints.size());
  for (auto& endpoint : endpoints) {
    DoneSignal done;
    // The task's frame holds the only reference it keeps and drops it when the close is done.
    asio::co_spawn(runtime.tasks(), close_endpoint_handle(std::move(endpoint)),
                   [done](std::exception_ptr) mutable { done.fire(); });
    closes.push_back(std::move(done));
  }
  endpoints.clear();

  const auto deadline = std::chrono::steady_clock::now() + kEndpointCloseDeadline;
  for (const DoneSignal& done : closes) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (!co_await done.wait_for(left)) break;
  }
}

// Log fields, built outside the coroutine: g++ 12 cannot keep a braced initializer list alive
// across a coroutine's frame.
Json started_fields(bool loopback_only) { return Json{{"loopbackOnly", loopback_only}}; }
Json exited_fields(int status) { return Json{{"code", status}}; }

}  // namespace

Runtime::Runtime()
    : workers_guard_(workers_.get_executor()), stdin_reader_(pool_), stdout_writer_(pool_) {
  for (int i = 0; i < kWorkerThreads; ++i) {
    // Never joined: the process ends with _exit while they run.
    std::thread([this] { workers_.run(); }).detach();
  }
}

void prepare_process() {
  lorquin::reopen_closed_standard_fds();
  ::signal(SIGPIPE, SIG_IGN);
  tune_allocator();
}

void tune_allocator() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kMallocTrimThresholdBytes);
}

void run_process(SidecarSettings settings) {
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();  // lives until the process ends
  } catch (...) {
    std::_Exit(kExitNoRuntime);
  }
  int status = kExitNoRuntime;
  asio::co_spawn(runtime->main_context(), run_sidecar(*runtime, std::move(settings)),
                 [&status](std::exception_ptr error, int result) {
                   if (!error) status = result;
                 });
  runtime->main_context().run();
  std::_Exit(status);
}

asio::awaitable<int> run_sidecar(Runtime& runtime, SidecarSettings settings) {
  std::shared_ptr<Logger> logger = make_logger(settings.log_path);

  FrameQueue queue = make_frame_queue(kFrameQueueCapacity);
  FrameSender own = std::move(queue.sender);
  DoneSignal writer_done = start_stdout_writer(std::move(queue.receiver), runtime.stdout_writer());

  int status = co_await exchange_hello(runtime, own, *logger, settings.loopback_only);
  if (status == kExitOk) {
    log_event(*logger, "started", started_fields(settings.loopback_only));
    auto node = std::make_shared<Node>(own, logger, settings.loopback_only, runtime.tasks());
    // Runs for the life of the process; losing it at the end is harmless.
    asio::co_spawn(runtime.tasks(), report_refusals(node), asio::detached);
    status = co_await run_main_loop(runtime, node);
    co_await shut_down(runtime, std::move(node), status);
  }

  own.reset();
  co_await writer_done.wait_for(kWriterWait);
  log_event(*logger, "exited", exited_fields(status));
  co_return status;
}

bool hello_compatible(const Json& hello) {
  const std::optional<std::uint64_t> protocol = read_u64(hello, "protocol");
  const std::optional<std::uint64_t> min_reader = read_u64(hello, "minReaderVersion");
  if (!protocol || !min_reader) return false;
  return *min_reader <= *protocol && *min_reader <= kHostProtocol && *protocol >= kHostProtocol;
}

Json make_hello(bool loopback_only) {
  return Json{
      {"type", "hello"},
      {"protocol", static_cast<std::uint64_t>(kHostProtocol)},
      {"minReaderVersion", static_cast<std::uint64_t>(kMinReaderVersion)},
      {"name", kProgramName},
      {"version", kProgramVersion},
      {"meshkit", kMeshkitVersion},
      {"loopbackOnly", loopback_only},
      {"localNetwork", true},
      {"testRoot", false},
      {"pid", static_cast<std::uint64_t>(::getpid())},
  };
}

RouteOutcome route_data_frame(Node& node, std::uint32_t stream, FramePayload payload) {
  // One look-up decides under the tables lock; the lent bytes are copied, and the command
  // queued, after it.
  StreamCommandPoster queue;
  {
    auto tables = node.tables.lock();
    auto it = tables->streams.find(stream);
    if (it == tables->streams.end() || it->second.send_done) return RouteOutcome::kDropped;
    StreamRecord& record = it->second;
    const std::uint64_t queued = record.queued->fetch_add(payload.size()) + payload.size();
    if (queued > kMaxQueuedStreamBytes) {
      // Over budget: the bytes just added stay counted; the writer never takes them.
      record.send_done = true;
      record.commands.send(StreamCommand{StreamCommand::Reset{kOverBudgetCode}});
      if (record.stop) {
        StopSignal stop = std::move(*record.stop);
        record.stop.reset();
        stop.fire(kOverBudgetCode);
      }
      return RouteOutcome::kOverBudget;
    }
    queue = record.commands.poster();
  }
  queue.send(StreamCommand{StreamCommand::Data{std::move(payload).take()}});
  return RouteOutcome::kQueued;
}

RouteOutcome route_data_frame(Node& node, std::uint32_t stream, Bytes payload) {
  return route_data_frame(node, stream, FramePayload(std::move(payload)));
}

Json over_budget_event(std::uint32_t stream) {
  return stream_ended_event(stream, "over_budget");
}

asio::awaitable<void> handle_data_frame(std::shared_ptr<Node> node, DataFrame frame) {
  if (route_data_frame(*node, frame.stream, std::move(frame.payload)) !=
      RouteOutcome::kOverBudget) {
    co_return;
  }
  co_await send_control(node->frames, over_budget_event(frame.stream));
}

void exit_watchdog(int status) { sleep_then_exit(status); }

void sleep_then_exit(int status) {
  pause_before_exit();
  ::_exit(status);
}

void pause_before_exit() {
  using std::chrono::duration_cast;
  const auto seconds = duration_cast<std::chrono::seconds>(kExitWatchdogDelay);
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>(duration_cast<std::chrono::nanoseconds>(kExitWatchdogDelay -
                                                                         seconds)
                                      .count())};
  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace p2p
