// lorquin-names' own logic over the platform layer; see names.h. Runs on the main thread (start)
// and the one request task (run and everything it calls).
#include "names.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "line_reader.h"

namespace names {

std::optional<Request> decode_request(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;  // also what a parse failure gives (discarded)
  Request request;
  for (const auto& [key, field] :
       {std::pair{"id", &request.id}, std::pair{"instructions", &request.instructions},
        std::pair{"prompt", &request.prompt}}) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return request;
}

std::string_view errorName(const GenerationFailure& failure) {
  if (!failure.error) return "failed";
  switch (*failure.error) {
    case GenerationError::kExceededContextWindowSize:
      return "context";
    case GenerationError::kAssetsUnavailable:
      return "unavailable";
    case GenerationError::kGuardrailViolation:
      return "guardrail";
    case GenerationError::kUnsupportedLanguageOrLocale:
      return "language";
    case GenerationError::kRateLimited:
      return "rate-limited";
    case GenerationError::kConcurrentRequests:
      return "busy";
    case GenerationError::kRefusal:
      return "refusal";
    case GenerationError::kOther:
      break;
  }
  return "failed";
}

bool is_probe(std::span<const char* const> args) {
  for (const char* arg : args) {
    if (arg != nullptr && std::string_view(arg) == "--probe") return true;
  }
  return false;
}

void serve_line(std::string_view line, SystemLanguageModel& model, const GenerationOptions& options,
                int out) {
  const std::optional<Request> request = decode_request(line);
  if (!request) return;  // undecodable lines get no answer at all
  const std::unique_ptr<LanguageModelSession> session = model.make_session(request->instructions);
  const Response response = session->respond(request->prompt, options);
  if (const auto* text = std::get_if<std::string>(&response)) {
    tools::emit({{"id", request->id}, {"text", *text}}, out);
  } else {
    tools::emit({{"id", request->id},
                 {"error", std::string(errorName(std::get<GenerationFailure>(response)))}},
                out);
  }
}

std::int32_t run(Platform& platform, bool probe, Streams streams) {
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
    return 0;
  }
  if (!availability.is_available) {
    tools::emit({{"error", "unavailable"}}, streams.out);
    return kExitUnavailable;
  }
  const GenerationOptions options;
  tools::LineReader reader(streams.in);
  while (const std::optional<std::string> line = reader.next()) {
    serve_line(*line, *model, options, streams.out);
  }
  return 0;
}

void run_and_signal(Platform& platform, bool probe, Streams streams, std::int32_t& status,
                    std::binary_semaphore& done) {
  status = run(platform, probe, streams);
  done.release();
}

int start(Platform& platform, bool probe, Streams streams) {
  if (!platform.is_service_supported()) {
    tools::emit({{"available", false}, {"reason", "requiresMacOS26"}}, streams.out);
    return probe ? 0 : kExitOldSystem;
  }
  std::binary_semaphore done(0);
  std::int32_t status = 0;
  std::thread task([&] { run_and_signal(platform, probe, streams, status, done); });
  done.acquire();
  task.join();
  return status;
}

}  // namespace names
