// The main thread and work task of lorquin-speech, and every text it writes.
#include "program.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <semaphore>
#include <span>
#include <string_view>
#include <thread>

#include "lorquin/write_all.h"
#include "model.h"
#include "transcribe.h"

namespace speech {
namespace {

constexpr std::string_view kUsage = "usage: lorquin-speech <audio-file> [locale]\n";
constexpr std::string_view kMessagePrefix = "lorquin-speech: ";

// One write of `text`: standard output is read by the host line by line, and standard error
// gets each message whole. Write failures have nowhere to be reported; a closed pipe ends the
// process through SIGPIPE.
void write_text(int fd, std::string_view text) {
  (void)lorquin::write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void report(std::string_view what) {
  write_text(STDERR_FILENO, std::string(kMessagePrefix) + std::string(what) + "\n");
}

// What this system lacks to transcribe at all, nullopt when nothing.
std::optional<std::string> unsupported_system(const ModelFiles& model) {
  std::optional<std::string> missing = missing_model_file(model);
  if (!missing) return std::nullopt;
  return "requires the US English speech model of pocketsphinx (Debian package "
         "pocketsphinx-en-us); missing: " + *missing;
}

// The work task: transcribes, prints or reports, and stores the status before `done` is signalled.
void transcribe_and_report(const std::string& path, const std::optional<std::string>& locale_id,
                           const ModelFiles& model, const EnvLookup& env, int& status,
                           std::binary_semaphore& done) {
  lorquin::Result<std::string> transcript = transcribe(path, locale_id, model, env);
  if (transcript) {
    write_text(STDOUT_FILENO, *transcript + "\n");
  } else {
    report(transcript.error().message());
    status = kExitFailure;
  }
  done.release();
}

}  // namespace

int run(const std::vector<std::string>& arguments, const EnvLookup& env) {
  if (arguments.size() < 2) {
    write_text(STDERR_FILENO, kUsage);
    return kExitUsage;
  }
  const ModelFiles model = model_files(env);
  const std::optional<std::string> lacking = unsupported_system(model);
  if (arguments[1] == "--probe") {
    if (lacking) {
      report(*lacking);
      return kExitUnsupportedSystem;
    }
    write_text(STDOUT_FILENO, "ok\n");
    return kExitOk;
  }
  const std::string& path = arguments[1];
  const std::optional<std::string> locale_id =
      arguments.size() > 2 ? std::optional<std::string>(arguments[2]) : std::nullopt;
  // Checked before the file is touched.
  if (lacking) {
    report(*lacking);
    return kExitUnsupportedSystem;
  }
  int status = kExitOk;
  std::binary_semaphore done(0);
  std::thread work([&] { transcribe_and_report(path, locale_id, model, env, status, done); });
  done.acquire();
  work.join();
  return status;
}

}  // namespace speech
