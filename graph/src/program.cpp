// Process shell of lorquin-graph.
#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "fd_io.h"
#include "graph_error.h"
#include "lorquin/process_setup.h"
#include "lorquin/write_all.h"
#include "serve.h"
#include "vectors.h"

namespace graph {
namespace {

constexpr int kInputFd = 3;
constexpr int kOutputFd = 4;
// Standard output's pipe capacity: the largest reply (100,001 scores and 64 neighbours, about
// 400 KB) fits whole, so the program writes it in one go instead of waiting for the host to drain
// a default 64 KiB pipe several times.
constexpr int kStdoutPipeBytes = 1024 * 1024;

// Raises the capacity of standard output's pipe to kStdoutPipeBytes, never lowering it. This
// changes only the pipe's capacity, no flag of the host's shared open file description; not a
// pipe, or above what the system allows: nothing changes.
void enlarge_stdout_pipe() {
  const int current = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (current >= 0 && current < kStdoutPipeBytes) {
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeBytes);
  }
}

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

int run_stdio() {
  Result<VectorTable> prepared = prepare_vectors(kInputFd, kOutputFd);
  if (!prepared.ok()) return report_failure(prepared.error());
  GraphState state;
  state.vectors = std::move(prepared.value());
  enlarge_stdout_pipe();
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO);
  if (std::error_code ec = serve_requests(state, in, out)) return report_failure(ec);
  return kExitOk;
}

}  // namespace

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  lorquin::reopen_closed_standard_fds();
}

int run(int argc, char** argv) {
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (argc > 1 && arg == "--version") {
    if (std::error_code ec = lorquin::write_all(STDOUT_FILENO, text_bytes(kVersionLine))) {
      return report_failure(ec);
    }
    return kExitOk;
  }
  if (argc > 1 && arg == "--stdio") {
    try {
      return run_stdio();
    } catch (const std::bad_alloc&) {
      // The scorer's copy of the selection or a request buffer.
      return report_failure(os_error(ENOMEM));
    }
  }
  return report_failure(protocol_error());
}

int report_failure(const std::error_code& ec) {
  const std::string line = "Error: " + describe_error(ec) + "\n";
  (void)lorquin::write_all(STDERR_FILENO, text_bytes(line));
  return kExitFailure;
}

}  // namespace graph
