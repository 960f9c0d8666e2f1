// The process shell of lorquin-names: `start` is the main thread's part (one request task and a
// wait for its status); `run` is the task: the probe answer, or one
// answer line per request line until standard input ends. Exit statuses live here.
#pragma once

#include <cstdint>
#include <semaphore>
#include <span>

#include "platform.h"

namespace names {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnavailable = 4;  // request mode with the model unavailable

// The probe's "contextSize" when the service cannot report the model's own.
inline constexpr std::int64_t kContextSizeWhenUnknown = 4096;

// True when any argument, argv[0] included, is exactly "--probe".
[[nodiscard]] bool is_probe(std::span<const char* const> args);

// The descriptors the program reads requests from and writes answers to.
struct Streams {
  int in = 0;
  int out = 1;
};

// The request task's body: the probe answer (status 0), or the unavailable answer (status 4,
// input unread), or the request loop until the end of input (status 0).
[[nodiscard]] std::int32_t run(Platform& platform, bool probe, Streams streams);

// Runs `run`, stores its status in `status`, then releases `done`.
void run_and_signal(Platform& platform, bool probe, Streams streams, std::int32_t& status,
                    std::binary_semaphore& done);

// The whole program on `platform`; returns the exit status.
[[nodiscard]] int start(Platform& platform, bool probe, Streams streams = {});

}  // namespace names
