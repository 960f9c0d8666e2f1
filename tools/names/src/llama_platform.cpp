// The llama.cpp platform layer of lorquin-names; see llama_platform.h. Runs on the request task.
#include "llama_platform.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <llama.h>

#include "lorquin/utf8.h"

namespace names {
namespace {

constexpr std::string_view kUnavailableReason = "modelNotReady";

// Below this many parameters a model runs on one thread: a token's work is then smaller than
// what keeping several threads in step costs, and those threads spin while they wait, which
// stalls the whole generation on a busy machine.
constexpr std::uint64_t kSingleThreadParameters = 100'000'000;

// A conversation of a system turn and a user turn in the model's chat template, ending where the
// assistant's turn begins; nullopt when llama.cpp does not know the template.
std::optional<std::string> apply_template(const std::string& chat_template,
                                          const std::string& instructions,
                                          const std::string& prompt) {
  const llama_chat_message messages[] = {{"system", instructions.c_str()},
                                         {"user", prompt.c_str()}};
  std::string text(instructions.size() + prompt.size() + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n = llama_chat_apply_template(
        chat_template.c_str(), messages, 2, /*add_ass=*/true, text.data(),
        static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)));
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) <= text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

class LlamaSession : public LanguageModelSession {
 public:
  LlamaSession(llama_model* model, llama_context* context, const std::string& chat_template,
               std::string_view instructions)
      : model_(model),
        context_(context),
        chat_template_(chat_template),
        instructions_(instructions) {
    // A new conversation: nothing of the previous one stays in the context's memory.
    llama_memory_clear(llama_get_memory(context_), /*data=*/true);
  }

  Response respond(std::string_view prompt, const GenerationOptions& options) override {
    constexpr GenerationFailure kFailed = GenerationFailure::kFailed;
    constexpr GenerationFailure kContext = GenerationFailure::kExceededContextWindowSize;
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    const std::optional<std::string> text =
        apply_template(chat_template_, instructions_, std::string(prompt));
    if (!text) return kFailed;
    // Every token takes at least one byte, plus what the tokenizer adds (a BOS token).
    const std::size_t n_ctx = llama_n_ctx(context_);
    if (text->size() > INT32_MAX - 8) return kContext;
    std::vector<llama_token> tokens(text->size() + 8);
    const std::int32_t n_prompt = llama_tokenize(
        vocab, text->data(), static_cast<std::int32_t>(text->size()), tokens.data(),
        static_cast<std::int32_t>(tokens.size()), /*add_special=*/true, /*parse_special=*/true);
    if (n_prompt <= 0) return kFailed;
    if (static_cast<std::size_t>(n_prompt) > n_ctx) return kContext;
    tokens.resize(static_cast<std::size_t>(n_prompt));

    // Greedy sampling is the one mode there is; without a temperature nothing else applies.
    llama_sampler* sampler = llama_sampler_init_greedy();
    std::vector<llama_token> output;
    // The next batch points into `output`: no reallocation may move it.
    output.reserve(static_cast<std::size_t>(std::max(options.maximum_response_tokens, 0)));
    std::optional<GenerationFailure> failure;
    std::size_t position = tokens.size();
    llama_batch batch = llama_batch_get_one(tokens.data(), n_prompt);
    while (std::cmp_less(output.size(), options.maximum_response_tokens)) {
      if (llama_decode(context_, batch) != 0) {
        failure = kFailed;
        break;
      }
      const llama_token token = llama_sampler_sample(sampler, context_, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      output.push_back(token);
      if (std::cmp_equal(output.size(), options.maximum_response_tokens)) break;
      // The next token must be decoded into the context before another can follow it.
      if (position + 1 > n_ctx) {
        failure = kContext;
        break;
      }
      ++position;
      batch = llama_batch_get_one(&output.back(), 1);
    }
    llama_sampler_free(sampler);
    if (failure) return *failure;
    return detokenize(vocab, output);
  }

 private:
  // The text of `output`, with any invalid UTF-8 (a character cut off by the token cap, or bytes
  // the model chose) replaced, since an answer must be valid UTF-8.
  static Response detokenize(const llama_vocab* vocab, const std::vector<llama_token>& output) {
    std::string text(output.size() * 8 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::int32_t n = llama_detokenize(
          vocab, output.data(), static_cast<std::int32_t>(output.size()), text.data(),
          static_cast<std::int32_t>(text.size()), /*remove_special=*/false,
          /*unparse_special=*/false);
      if (n >= 0) {
        text.resize(static_cast<std::size_t>(n));
        return lorquin::to_valid_utf8(text);
      }
      text.resize(static_cast<std::size_t>(-n));
    }
    return GenerationFailure::kFailed;
  }

  llama_model* model_;
  llama_context* context_;
  const std::string& chat_template_;
  std::string instructions_;
};

void discard_log(ggml_log_level, const char*, void*) {}

}  // namespace

std::string default_model_path() {
  const char* explicit_path = std::getenv("LORQUIN_NAMES_MODEL");
  if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return (data / "lorquin" / "names.gguf").string();
}

LlamaModel::LlamaModel(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return;
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  model_ = llama_model_load_from_file(path.c_str(), model_params);
  if (model_ == nullptr) return;

  const char* chat_template = llama_model_chat_template(model_, nullptr);
  if (chat_template == nullptr || !apply_template(chat_template, "", "")) return;
  template_ = chat_template;

  const std::int32_t trained = llama_model_n_ctx_train(model_);
  const std::int64_t n_ctx =
      trained > 0 ? std::min<std::int64_t>(trained, kMaxContextTokens) : kMaxContextTokens;
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = static_cast<std::uint32_t>(n_ctx);
  context_params.n_batch = static_cast<std::uint32_t>(n_ctx);  // a whole prompt in one decode
  context_params.n_seq_max = 1;
  context_params.no_perf = true;
  if (llama_model_n_params(model_) < kSingleThreadParameters) {
    context_params.n_threads = 1;
    context_params.n_threads_batch = 1;
  }
  context_ = llama_init_from_model(model_, context_params);
  if (context_ == nullptr) return;

  std::string name;
  const std::int32_t n = llama_model_meta_val_str(model_, "general.name", nullptr, 0);
  if (n > 0) {
    name.assign(static_cast<std::size_t>(n) + 1, '\0');
    (void)llama_model_meta_val_str(model_, "general.name", name.data(), name.size());
    name.resize(static_cast<std::size_t>(n));
  }
  if (name.empty()) name = std::filesystem::path(path).stem().string();
  name_ = lorquin::to_valid_utf8(name);
}

LlamaModel::~LlamaModel() {
  if (context_ != nullptr) llama_free(context_);
  if (model_ != nullptr) llama_model_free(model_);
}

Availability LlamaModel::availability() {
  if (context_ == nullptr) return {false, std::string(kUnavailableReason)};
  return {true, ""};
}

std::optional<std::int64_t> LlamaModel::context_size() {
  return static_cast<std::int64_t>(llama_n_ctx(context_));
}

std::string LlamaModel::identifier() { return "llama.cpp/" + name_; }

std::unique_ptr<LanguageModelSession> LlamaModel::make_session(std::string_view instructions) {
  return std::make_unique<LlamaSession>(model_, context_, template_, instructions);
}

LlamaPlatform::LlamaPlatform() {
  llama_log_set(discard_log, nullptr);
  llama_backend_init();
}

LlamaPlatform::~LlamaPlatform() { llama_backend_free(); }

std::unique_ptr<SystemLanguageModel> LlamaPlatform::default_model() {
  return std::make_unique<LlamaModel>(default_model_path());
}

}  // namespace names
