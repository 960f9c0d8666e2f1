// The Linux platform layer of lorquin-names: the "system model" is a local GGUF model file run
// with llama.cpp on the CPU. Loading happens once per run; every session reuses the one llama.cpp
// context with its memory cleared, so nothing of a conversation carries over. One thread at a
// time (the request task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

struct llama_model;
struct llama_context;

namespace names {

// The largest context the program runs a model with, in tokens: a model trained on a longer one
// still gets this much, which bounds the memory its attention cache takes.
inline constexpr std::int64_t kMaxContextTokens = 4096;

// The model file: $LORQUIN_NAMES_MODEL when set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/lorquin/names.gguf; empty when neither can be formed.
[[nodiscard]] std::string default_model_path();

// A model file loaded with llama.cpp, with one context to run sessions in. Unavailable with
// "modelNotReady" when the file is missing or does not load, or llama.cpp cannot apply its chat
// template.
class LlamaModel : public SystemLanguageModel {
 public:
  explicit LlamaModel(const std::string& path);
  ~LlamaModel() override;
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  [[nodiscard]] Availability availability() override;
  // The context the model runs with: its trained context, at most kMaxContextTokens.
  [[nodiscard]] std::optional<std::int64_t> context_size() override;
  // "llama.cpp/" and the model's name from its metadata, or the file name without extension.
  [[nodiscard]] std::string identifier() override;
  [[nodiscard]] std::unique_ptr<LanguageModelSession> make_session(
      std::string_view instructions) override;

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  std::string template_;  // the model's chat template
  std::string name_;
};

// Silences llama.cpp's logging for the life of the process and initialises its backends.
class LlamaPlatform : public Platform {
 public:
  LlamaPlatform();
  ~LlamaPlatform() override;
  LlamaPlatform(const LlamaPlatform&) = delete;
  LlamaPlatform& operator=(const LlamaPlatform&) = delete;

  // A LlamaModel of default_model_path().
  [[nodiscard]] std::unique_ptr<SystemLanguageModel> default_model() override;
};

}  // namespace names
