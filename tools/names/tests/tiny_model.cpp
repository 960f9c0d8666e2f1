// Writes the tiny test models of tiny_model.h: two layers, 32-wide embedding, 4 heads of which 2
// carry keys and values, a 64-wide feed-forward layer, all in F32.
#include "tiny_model.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace names::testing {
namespace {

// Heads are 32 / 4 = 8 wide, so the two key/value heads give a key and value width of 16 (see
// kv_width).
constexpr std::int64_t kEmbedding = 32;
constexpr std::int64_t kFeedForward = 64;
constexpr std::int64_t kHeads = 4;
constexpr std::int64_t kKeyValueHeads = 2;
constexpr int kLayers = 2;

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// The vocabulary's token id of `text`, or -1.
std::int64_t find_token(const gguf_context* vocab, std::string_view text) {
  // A linear search that returns the first matching id. The key is not checked here;
  // write_tiny_model checks it before calling.
  const std::int64_t key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  const std::size_t n = gguf_get_arr_n(vocab, key);
  for (std::size_t i = 0; i < n; ++i) {
    if (text == gguf_get_arr_str(vocab, key, i)) return static_cast<std::int64_t>(i);
  }
  return -1;
}

}  // namespace

bool write_tiny_model(const std::string& path, const TinyModelOptions& options) {
  // no_alloc true reads only the vocabulary file's metadata; its tensor data is not loaded.
  gguf_init_params vocab_params{/*no_alloc=*/true, /*ctx=*/nullptr};
  std::unique_ptr<gguf_context, GgufFree> vocab(
      gguf_init_from_file(LORQUIN_LLAMA_VOCAB, vocab_params));
  if (!vocab) return false;
  const std::int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  if (tokens_key < 0) return false;
  // The vocabulary size sets the row count of the embedding and output tensors.
  const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));
  std::int64_t constant = -1;
  if (options.constant_token) {
    constant = find_token(vocab.get(), *options.constant_token);
    if (constant < 0) return false;
  }

  std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
  // The tokenizer's keys only; the vocabulary file's own architecture keys stay behind.
  gguf_set_kv(out.get(), vocab.get());
  // The loop runs backwards because removing a key shifts the indices after it. Going forwards
  // would skip the key that follows each removal.
  for (std::int64_t i = gguf_get_n_kv(out.get()) - 1; i >= 0; --i) {
    const std::string key = gguf_get_key(out.get(), i);
    if (key.rfind("tokenizer.", 0) != 0) gguf_remove_key(out.get(), key.c_str());
  }
  gguf_set_val_str(out.get(), "general.architecture", "llama");
  if (options.name) gguf_set_val_str(out.get(), "general.name", options.name->c_str());
  // 256 by default; the long model sets 100000.
  gguf_set_val_u32(out.get(), "llama.context_length", options.context_length);
  gguf_set_val_u32(out.get(), "llama.embedding_length", kEmbedding);
  gguf_set_val_u32(out.get(), "llama.block_count", kLayers);
  gguf_set_val_u32(out.get(), "llama.feed_forward_length", kFeedForward);
  gguf_set_val_u32(out.get(), "llama.attention.head_count", kHeads);
  gguf_set_val_u32(out.get(), "llama.attention.head_count_kv", kKeyValueHeads);
  gguf_set_val_f32(out.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // The rotary dimension equals the head width, 32 / 4 = 8.
  gguf_set_val_u32(out.get(), "llama.rope.dimension_count", kEmbedding / kHeads);

  const std::int64_t kv_width = kEmbedding / kHeads * kKeyValueHeads;
  // The arena is sized exactly for the tensors added below. With kv_width 16, each layer needs 64
  // + 2048 + 1024 + 6144 = 9280 floats, so two layers need 18560. Add two n_vocab × 32 matrices
  // and the final 32-wide norm.
  const std::size_t floats = 2 * n_vocab * kEmbedding +
                             kLayers * (2 * kEmbedding + 2 * kEmbedding * kEmbedding +
                                        2 * kEmbedding * kv_width + 3 * kEmbedding * kFeedForward) +
                             kEmbedding;
  // Three top-level tensors plus nine per layer: 3 + 18 = 21, one for each add below.
  const std::size_t tensors = 3 + 9 * kLayers;
  // The size adds per-tensor overhead and 1024 spare bytes. no_alloc false gives every tensor its
  // data inside this arena.
  ggml_init_params params{floats * sizeof(float) + tensors * ggml_tensor_overhead() + 1024, nullptr,
                          /*no_alloc=*/false};
  std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(params));
  if (!ctx) return false;

  // A fixed seed and the fixed order of the add calls make the random weights the same on every
  // run.
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<float> weight(-0.5f, 0.5f);
  // Random values; or, for a constant model, `constant_value` (the embeddings and norms, so that
  // the final state is all ones) or zero (what the layers add to it, so it stays all ones).
  const auto add = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1,
                       float constant_value) {
    // ne1 == 0 marks a one-dimensional norm vector.
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    auto* data = static_cast<float*>(t->data);
    for (std::int64_t i = 0; i < ggml_nelements(t); ++i) {
      // In random mode, norms are 1.0 and matrices are drawn from [-0.5, 0.5). In constant mode,
      // every element takes constant_value.
      data[i] = constant < 0 ? (ne1 == 0 ? 1.0f : weight(random)) : constant_value;
    }
    return t;
  };
  gguf_add_tensor(out.get(), add("token_embd.weight", kEmbedding, n_vocab, 1.0f));
  gguf_add_tensor(out.get(), add("output_norm.weight", kEmbedding, 0, 1.0f));
  // This tensor is added only after its constant row is written.
  ggml_tensor* output = add("output.weight", kEmbedding, n_vocab, 0.0f);
  // Embeddings and norms of 1 and zero layer matrices leave a final state of all ones. A row of
  // ones then gives the constant token a logit of 32, and every other token 0.
  if (constant >= 0) {
    // Only the constant token's logit is above zero.
    auto* row = static_cast<float*>(output->data) + constant * kEmbedding;
    for (std::int64_t i = 0; i < kEmbedding; ++i) row[i] = 1.0f;
  }
  gguf_add_tensor(out.get(), output);
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string blk = "blk." + std::to_string(layer) + ".";
    gguf_add_tensor(out.get(), add(blk + "attn_norm.weight", kEmbedding, 0, 1.0f));
    gguf_add_tensor(out.get(), add(blk + "attn_q.weight", kEmbedding, kEmbedding, 0.0f));
    gguf_add_tensor(out.get(), add(blk + "attn_k.weight", kEmbedding, kv_width, 0.0f));
    gguf_add_tensor(out.get(), add(blk + "attn_v.weight", kEmbedding, kv_width, 0.0f));
    gguf_add_tensor(out.get(), add(blk + "attn_output.weight", kEmbedding, kEmbedding, 0.0f));
    gguf_add_tensor(out.get(), add(blk + "ffn_norm.weight", kEmbedding, 0, 1.0f));
    gguf_add_tensor(out.get(), add(blk + "ffn_gate.weight", kEmbedding, kFeedForward, 0.0f));
    // ffn_down is 64 by 32, mapping back from the feed-forward width to the embedding, unlike gate
    // and up.
    gguf_add_tensor(out.get(), add(blk + "ffn_down.weight", kFeedForward, kEmbedding, 0.0f));
    gguf_add_tensor(out.get(), add(blk + "ffn_up.weight", kEmbedding, kFeedForward, 0.0f));
  }
  // Writes both metadata and tensor data; a failed write returns false.
  return gguf_write_to_file(out.get(), path.c_str(), /*only_meta=*/false);
}

}  // namespace names::testing
