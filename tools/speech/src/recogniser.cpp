// pocketsphinx under lorquin-speech's recogniser operations.
#include "recogniser.h"

#include <array>
#include <cstdio>
#include <utility>

#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include "speech_error.h"

namespace speech {

// Takes mu_ so the reader in next() sees the push whole; once finished_ is set the text is
// dropped, so a reader that has seen the end never gets more, and notify_all wakes the reader
// waiting on changed_.
void ResultSequence::deliver(std::string text) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  texts_.push_back(std::move(text));
  changed_.notify_all();
}

// The early return keeps the first ending: if finalize_and_finish ends with a failure and finish()
// is called again, failure_ stays as first set.
void ResultSequence::finish(std::error_code failure) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  failure_ = failure;
  changed_.notify_all();
}

// Queued texts are drained before the end is reported: after two deliveries and
// finish(kEngineFailed), next() returns both texts, then the failure, and the same failure on
// every later call, since failure_ is never cleared.
lorquin::Result<std::optional<std::string>> ResultSequence::next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !texts_.empty() || finished_; });
  if (!texts_.empty()) {
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return std::optional<std::string>(std::move(text));
  }
  // A default-constructed error_code converts to false, so a finish() without failure ends with an
  // empty optional instead.
  if (failure_) return failure_;
  return std::optional<std::string>();
}

lorquin::Result<std::unique_ptr<Transcriber>> Transcriber::for_locale(Locale locale,
                                                                     ModelFiles model) {
  // Only the locale is checked here; whether the model files are present is left to
  // asset_installation_request.
  if (!is_us_english(locale)) return SpeechErrc::kUnsupportedLocale;
  return std::unique_ptr<Transcriber>(new Transcriber(std::move(locale), std::move(model)));
}

std::error_code AssetInstallationRequest::download_and_install() {
  // Nothing can be fetched here: the model comes with the system's packages.
  return SpeechErrc::kModelMissing;
}

std::optional<AssetInstallationRequest> asset_installation_request(const Transcriber& transcriber) {
  // A missing file yields a request whose download_and_install always fails with kModelMissing, so
  // transcribe stops before an Analyzer loads anything.
  if (!missing_model_file(transcriber.model())) return std::nullopt;
  return AssetInstallationRequest(transcriber.model());
}

void silence_recogniser_log() {
  // A function-local static is initialised once even under concurrent first calls, so
  // err_set_logfp(nullptr) runs once per process.
  static const bool silenced = [] {
    err_set_logfp(nullptr);
    return true;
  }();
  (void)silenced;
}

lorquin::Result<std::unique_ptr<Analyzer>> Analyzer::create(Transcriber& transcriber) {
  return std::unique_ptr<Analyzer>(new Analyzer(transcriber));
}

std::error_code Analyzer::load_model() {
  silence_recogniser_log();
  const ModelFiles& model = transcriber_.model();
  // The trailing nullptr ends cmd_ln_init's variadic list of option name and value pairs built
  // from the model's three paths.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_dir.c_str(),
                                 "-lm", model.language_model.c_str(), "-dict",
                                 model.dictionary.c_str(), nullptr);
  if (config == nullptr) return SpeechErrc::kEngineFailed;
  decoder_ = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (decoder_ == nullptr) return SpeechErrc::kEngineFailed;
  return {};
}

Analyzer::~Analyzer() {
  if (decoder_ == nullptr) return;
  // An utterance still open, for example after a read error broke the loop, is ended before the
  // decoder is freed.
  if (utterance_open_) ps_end_utt(decoder_);
  ps_free(decoder_);
}

lorquin::Result<std::optional<double>> Analyzer::analyze_sequence(AudioFile& file) {
  std::array<int16_t, kChunkSamples> chunk;
  uint64_t samples = 0;
  // The model is loaded lazily on the first call; a load failure leaves decoder_ null, so a later
  // call tries again.
  if (decoder_ == nullptr) {
    if (std::error_code ec = load_model()) return ec;
  }
  if (ps_start_utt(decoder_) < 0) return SpeechErrc::kEngineFailed;
  utterance_open_ = true;
  in_speech_ = false;
  for (;;) {
    // A count of 0 means end of file; otherwise up to kChunkSamples samples were read into chunk.
    lorquin::Result<size_t> got = file.read(chunk);
    if (!got) return got.error();
    if (*got == 0) break;
    // Both FALSE flags are pocketsphinx's no_search and full_utt: the decoder searches as samples
    // come and treats them as part of a longer utterance.
    if (ps_process_raw(decoder_, chunk.data(), *got, FALSE, FALSE) < 0) {
      return SpeechErrc::kEngineFailed;
    }
    samples += *got;
    // An utterance ends when the segmentation, having heard speech, hears silence again.
    const bool in_speech = ps_get_in_speech(decoder_) != 0;
    if (in_speech) {
      in_speech_ = true;
    } else if (in_speech_) {
      // The ended utterance is delivered, and a new one is started at once so that the next chunk
      // is decoded in it.
      if (std::error_code ec = end_utterance(true)) return ec;
      if (ps_start_utt(decoder_) < 0) return SpeechErrc::kEngineFailed;
      utterance_open_ = true;
      in_speech_ = false;
    }
  }
  // An empty file gives an empty optional, which transcribe answers with cancel_and_finish_now, so
  // nothing is delivered and the transcript is empty.
  if (samples == 0) return std::optional<double>();
  return std::optional<double>(static_cast<double>(samples) / kSampleRate);
}

// utterance_open_ is cleared before ps_end_utt, so even when that fails the destructor does not
// end the utterance a second time.
std::error_code Analyzer::end_utterance(bool deliver) {
  utterance_open_ = false;
  if (ps_end_utt(decoder_) < 0) return SpeechErrc::kEngineFailed;
  if (!deliver || !in_speech_) return {};
  const char* hypothesis = ps_get_hyp(decoder_, nullptr);
  if (hypothesis == nullptr || *hypothesis == '\0') return {};
  // Only the first text goes out bare: two utterances heard as "go forward ten meters" are
  // delivered as that and " go forward ten meters", and read back to back they form one line.
  transcriber_.results().deliver(delivered_any_ ? std::string(" ") + hypothesis : hypothesis);
  delivered_any_ = true;
  return {};
}

std::error_code Analyzer::finalize_and_finish(double /*through_seconds*/) {
  // Every sample up to the file's end has been processed; what remains is the open utterance.
  std::error_code ec;
  // A failure while ending the last utterance is both returned and passed to finish(), so the
  // collector reports it after the texts already delivered.
  if (utterance_open_) ec = end_utterance(true);
  transcriber_.results().finish(ec);
  return ec;
}

void Analyzer::cancel_and_finish_now() {
  // The open utterance is ended so the decoder is left idle, but its hypothesis is discarded; the
  // results end without a failure, and the caller reports any analysis error itself.
  if (utterance_open_) (void)end_utterance(false);
  transcriber_.results().finish();
}

}  // namespace speech
