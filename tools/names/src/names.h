// lorquin-names' requests: one request line decoded, run through a fresh session of the model and
// answered. Everything it writes goes through tools::emit. Runs on the request task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace names {

// One request line: three required text fields; other keys are ignored.
struct Request {
  std::string id;
  std::string instructions;
  std::string prompt;
};

// The request on `line` (its line break already removed); nullopt when the line is not a JSON
// object, or "id", "instructions" or "prompt" is missing or not a string.
[[nodiscard]] std::optional<Request> decode_request(std::string_view line);

// The error word that answers `failure`.
[[nodiscard]] std::string_view errorName(GenerationFailure failure);

// Answers one request line with `model`: nothing for an undecodable line, else a fresh session's
// response {"id","text"} or its failure {"id","error"}, written to `out`.
void serve_line(std::string_view line, SystemLanguageModel& model, const GenerationOptions& options,
                int out);

}  // namespace names
