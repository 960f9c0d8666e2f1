// lorquin-speech's recogniser on Linux: pocketsphinx with the US English model, offered as the
// operations the program is written against: a transcriber for a locale, the installation of its
// assets, an analyser that feeds it audio, and the transcriber's results in order. The analyser
// runs on one thread; results() may be read on another.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "audio_file.h"
#include "lorquin/result.h"
#include "model.h"
#include "speech_locale.h"

struct ps_decoder_s;

namespace speech {

// Samples handed to the recogniser at a time. Its voice-activity segmentation, and so the
// transcript, depends on this size; 2048 is what pocketsphinx's own file transcriber uses.
inline constexpr size_t kChunkSamples = 2048;

// The texts of the utterances the recogniser has ended, in order, from the analyser's thread to
// a reader on another: a blocking queue that ends when the analyser finishes. Thread-safe.
class ResultSequence {
 public:
  // Queues a text; ignored once the sequence has ended.
  void deliver(std::string text);
  // Ends the sequence, with `failure` when given: next() reports it after the delivered texts.
  void finish(std::error_code failure = {});
  // The next text, nullopt once the sequence has ended; blocks until one of them comes.
  [[nodiscard]] lorquin::Result<std::optional<std::string>> next();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;  // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::error_code failure_;        // guarded by mu_
};

// A transcription module for one locale: which model serves it, and where its results go.
class Transcriber {
 public:
  // Errors: kUnsupportedLocale when no installed model serves `locale`.
  [[nodiscard]] static lorquin::Result<std::unique_ptr<Transcriber>> for_locale(Locale locale,
                                                                               ModelFiles model);
  const ModelFiles& model() const { return model_; }
  ResultSequence& results() { return results_; }

 private:
  Transcriber(Locale locale, ModelFiles model)
      : locale_(std::move(locale)), model_(std::move(model)) {}
  Locale locale_;
  ModelFiles model_;
  ResultSequence results_;
};

// What installing a transcriber's assets takes: nothing to download on this system, the
// packaged model is either there or not.
class AssetInstallationRequest {
 public:
  // Errors: kModelMissing when the model files are not (or no longer) installed.
  [[nodiscard]] std::error_code download_and_install();

 private:
  friend std::optional<AssetInstallationRequest> asset_installation_request(const Transcriber&);
  explicit AssetInstallationRequest(ModelFiles model) : model_(std::move(model)) {}
  ModelFiles model_;
};

// A request when something must be installed before `transcriber` can work, nullopt when its
// assets are in place.
[[nodiscard]] std::optional<AssetInstallationRequest> asset_installation_request(
    const Transcriber& transcriber);

// Feeds audio to the recogniser, in fixed chunks, and delivers each utterance its voice-activity
// segmentation ends as one result of the transcriber: texts after the first begin with one
// space, so that the results read naturally back to back. Utterances with no words deliver
// nothing. Requires: the transcriber outlives the analyser.
class Analyzer {
 public:
  // The model is loaded when the first audio comes (it takes about half a second), so a file
  // that cannot be opened is reported without that wait. Errors: none on this system.
  [[nodiscard]] static lorquin::Result<std::unique_ptr<Analyzer>> create(Transcriber& transcriber);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Analyses every sample of `file`; returns the time of the last sample in seconds, nullopt
  // when the file holds none. The last utterance stays open for finalize_and_finish().
  // Errors: the file's read errors, kEngineFailed (the model failed to load, or decoding).
  [[nodiscard]] lorquin::Result<std::optional<double>> analyze_sequence(AudioFile& file);
  // Ends the open utterance, delivers it and ends the results. Errors: kEngineFailed.
  [[nodiscard]] std::error_code finalize_and_finish(double through_seconds);
  // Ends the results without delivering the open utterance.
  void cancel_and_finish_now();

 private:
  explicit Analyzer(Transcriber& transcriber) : transcriber_(transcriber) {}
  [[nodiscard]] std::error_code load_model();
  [[nodiscard]] std::error_code end_utterance(bool deliver);

  Transcriber& transcriber_;
  ps_decoder_s* decoder_ = nullptr;  // owned; null until load_model()
  bool utterance_open_ = false;  // ps_start_utt was called and the utterance not yet ended
  bool in_speech_ = false;       // speech was heard since the utterance started
  bool delivered_any_ = false;
};

// Silences the recogniser's own log, once per process, so none of it reaches standard error.
void silence_recogniser_log();

}  // namespace speech
