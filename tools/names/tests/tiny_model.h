// Tiny llama-architecture GGUF models for the tests and the benchmark of lorquin-names, written
// with ggml's GGUF writer around the vocabulary of a vocabulary-only model file of the llama.cpp
// sources (phi-3's, which carries a chat template). Pure functions of their options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace names::testing {

struct TinyModelOptions {
  std::optional<std::string> name = "tiny";  // general.name; none when nullopt
  std::uint32_t context_length = 256;        // the trained context
  // Every position predicts this token (nullopt: seeded random weights everywhere).
  std::optional<std::string> constant_token;
  std::uint32_t seed = 1;
};

// Writes a model to `path`; false when the vocabulary cannot be read, the constant token is
// not in it, or the file cannot be written.
[[nodiscard]] bool write_tiny_model(const std::string& path, const TinyModelOptions& options);

}  // namespace names::testing
