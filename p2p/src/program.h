// The process shell of lorquin-p2p: the run time (two worker threads, the main thread's
// io_context, the blocking threads of the host link), run_sidecar with the hello exchange, the
// main loop and the shutdown, the routing of data frames, and the exit watchdog.
// run_sidecar runs on the main thread; its tasks run on the worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "command_line.h"
#include "ipc/blocking_pool.h"
#include "ipc/frame_codec.h"
#include "ipc/json.h"
#include "ipc/stdin_reader.h"
#include "ipc/stdout_writer.h"
#include "node/node.h"
#include "sidecar_limits.h"

namespace p2p {

// The stream reset code for "stream went over budget".
inline constexpr std::uint32_t kOverBudgetCode = 3;

// The run time of the process. Built once by run_process; never torn down (the process ends
// with _exit while its threads still run).
class Runtime {
 public:
  // Starts the kWorkerThreads worker threads and the blocking threads; throws when it cannot.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where tasks run: the io_context of the two worker threads.
  asio::any_io_executor tasks() { return workers_.get_executor(); }
  // The main thread's io_context, on which run_sidecar runs.
  asio::io_context& main_context() { return main_; }
  StdinReader& stdin_reader() { return stdin_reader_; }
  StdoutWriter& stdout_writer() { return stdout_writer_; }

 private:
  asio::io_context workers_{kWorkerThreads};
  asio::executor_work_guard<asio::io_context::executor_type> workers_guard_;
  asio::io_context main_{1};
  BlockingPool pool_;
  StdinReader stdin_reader_;
  StdoutWriter stdout_writer_;
};

// Reopens each of descriptors 0, 1 and 2 that is not open on /dev/null (read and write),
// ignores SIGPIPE, so a write to a closed standard output fails instead of ending the process,
// and sets the allocator's policy (see tune_allocator).
void prepare_process();

// Stream data passes through buffers that are allocated and freed all the time; memory the
// allocator gives back to the kernel costs a page fault per page when it is used again, which
// at hundreds of MB/s costs more than the data's own processing. So blocks of up to
// kMallocMmapThresholdBytes come from the heap, and up to kMallocTrimThresholdBytes of freed heap
// stays with the process.
// All threads share kMallocArenas heaps: buffers and connection state pass between the threads
// (read on one, freed on another), and with a heap per thread each keeps its own free pages and
// its own fragments, so the resident size wanders with which thread last touched what instead
// of following the live data.
void tune_allocator();

// Builds the run time (status 70 without a word when it cannot), runs run_sidecar to completion
// on the main thread and ends the process at once with its status.
[[noreturn]] void run_process(SidecarSettings settings);

// The sidecar from start to end: log, writer, hello exchange, Node, main loop, shutdown.
// Returns the exit status.
asio::awaitable<int> run_sidecar(Runtime& runtime, SidecarSettings settings);

// True when the host's hello carries unsigned integers "protocol" P and "minReaderVersion" M
// with M <= P, M <= 2 and P >= 2.
[[nodiscard]] bool hello_compatible(const Json& hello);

// The hello the sidecar sends first.
[[nodiscard]] Json make_hello(bool loopback_only);

// What happened to a data frame.
enum class RouteOutcome {
  kDropped,     // no such stream, or its send direction is over
  kQueued,      // Data queued (or dropped because the writer has gone)
  kOverBudget,  // the stream went over kMaxQueuedStreamBytes: Reset 3 queued, stop fired
};

// Routes one data frame to its stream's command queue: one look-up under the tables lock decides;
// lent bytes are copied (only for a stream that takes them) and queued after the lock. The
// caller sends the over-budget event for kOverBudget.
[[nodiscard]] RouteOutcome route_data_frame(Node& node, std::uint32_t stream,
                                            FramePayload payload);
[[nodiscard]] RouteOutcome route_data_frame(Node& node, std::uint32_t stream, Bytes payload);

// {"type":"stream.ended","stream":stream,"reason":"over_budget"}.
[[nodiscard]] Json over_budget_event(std::uint32_t stream);

// route_data_frame, then the "stream.ended" over_budget event when the stream went over.
asio::awaitable<void> handle_data_frame(std::shared_ptr<Node> node, DataFrame frame);

// Body of the exit watchdog thread: sleep_then_exit(status).
void exit_watchdog(int status);
// pause_before_exit, then ends the process with `status`.
[[noreturn]] void sleep_then_exit(int status);
// Sleeps kExitWatchdogDelay, resuming with the remaining time when a signal interrupts the sleep.
void pause_before_exit();

}  // namespace p2p
