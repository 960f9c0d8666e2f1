// lorquin-names' requests over the platform layer; see names.h. Runs on the request task.
#include "names.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "answer.h"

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

std::string_view errorName(GenerationFailure failure) {
  return failure == GenerationFailure::kExceededContextWindowSize ? "context" : "failed";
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

}  // namespace names
