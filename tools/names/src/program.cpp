// lorquin-names' start, probe and request loop; see program.h. Runs on the main thread (start) and
// the one request task (run and everything it calls).
#include "program.h"

#include <optional>
#include <string>
#include <thread>

#include "answer.h"
#include "line_reader.h"
#include "names.h"

namespace names {

// A null entry is skipped rather than turned into a string_view.
bool is_probe(std::span<const char* const> args) {
  for (const char* arg : args) {
    if (arg != nullptr && std::string_view(arg) == "--probe") return true;
  }
  return false;
}

std::int32_t run(Platform& platform, bool probe, Streams streams) {
  // The model is fetched exactly once, in probe mode too, and availability is checked before any
  // input is read.
  const std::unique_ptr<SystemLanguageModel> model = platform.default_model();
  const Availability availability = model->availability();
  if (probe) {
    if (availability.is_available) {
      tools::emit({{"available", true},
                   {"contextSize", model->context_size().value_or(kContextSizeWhenUnknown)},
                   {"model", model->identifier()}},
                  streams.out);
    } else {
      tools::emit({{"available", false}, {"reason", availability.reason}}, streams.out);
    }
    return kExitOk;
  }
  if (!availability.is_available) {
    tools::emit({{"error", "unavailable"}}, streams.out);
    return kExitUnavailable;
  }
  // Default options (no temperature, at most 24 tokens) are built once and shared by every
  // request.
  const GenerationOptions options;
  tools::LineReader reader(streams.in);
  // Ends at end of input or on a read error; each line is served before the next is read, and
  // undecodable lines are skipped without an answer.
  while (const std::optional<std::string> line = reader.next()) {
    serve_line(*line, *model, options, streams.out);
  }
  return kExitOk;
}

void run_and_signal(Platform& platform, bool probe, Streams streams, std::int32_t& status,
                    std::binary_semaphore& done) {
  status = run(platform, probe, streams);
  // The status is written before the release, so the acquire in start sees it.
  done.release();
}

int start(Platform& platform, bool probe, Streams streams) {
  std::binary_semaphore done(0);
  std::int32_t status = kExitOk;
  // The lambda captures by reference; `status`, `done` and the arguments stay alive because start
  // waits below.
  std::thread task([&] { run_and_signal(platform, probe, streams, status, done); });
  // The status is read only after the signal has arrived and the thread has been joined.
  done.acquire();
  task.join();
  return status;
}

}  // namespace names
