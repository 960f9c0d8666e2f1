// The platform layer under lorquin-names: the operations its logic needs from a language-model
// service (the default model, its availability, context size and identifier, fresh sessions and
// their responses). llama_platform.h is the Linux layer; tests put fakes in its place. Every call
// comes from the program's one request task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace names {

// How a response is generated (greedy sampling, the one mode there is); built once per run and
// used for every request.
struct GenerationOptions {
  std::optional<double> temperature;  // unset: greedy sampling alone decides
  int maximum_response_tokens = 24;
};

// Why respond() failed.
enum class GenerationFailure {
  kExceededContextWindowSize,  // the prompt, or the response as it grew, outgrew the context
  kFailed,                     // anything else
};

// The generated text, or why there is none.
using Response = std::variant<std::string, GenerationFailure>;

// A conversation with no earlier turns, made from instructions. Lives for one request.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Answers `prompt` under `options`; valid UTF-8 text on success.
  [[nodiscard]] virtual Response respond(std::string_view prompt,
                                         const GenerationOptions& options) = 0;
};

// Whether the model can be used, and if not the text form of the reason.
struct Availability {
  bool is_available = false;
  std::string reason;  // empty when available
};

// The service's default model, fetched once per run.
class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  [[nodiscard]] virtual Availability availability() = 0;
  // The context size in tokens; nullopt when the service cannot report it. Requires: available.
  [[nodiscard]] virtual std::optional<std::int64_t> context_size() = 0;
  // What the probe answer names the model by. Requires: available.
  [[nodiscard]] virtual std::string identifier() = 0;
  // A fresh session; at most one lives at a time. Requires: available.
  [[nodiscard]] virtual std::unique_ptr<LanguageModelSession> make_session(
      std::string_view instructions) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  [[nodiscard]] virtual std::unique_ptr<SystemLanguageModel> default_model() = 0;
};

}  // namespace names
