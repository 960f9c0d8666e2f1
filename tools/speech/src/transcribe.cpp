// The steps of one transcription, in the order their failures are reported.
#include "transcribe.h"

#include <memory>
#include <thread>

#include "audio_file.h"

namespace speech {

std::error_code collect_transcript(ResultSequence& results, std::string& transcript) {
  for (;;) {
    lorquin::Result<std::optional<std::string>> next = results.next();
    if (!next) return next.error();
    if (!*next) return {};
    transcript += **next;
  }
}

lorquin::Result<std::string> transcribe(const std::string& path,
                                        const std::optional<std::string>& locale_id,
                                        const ModelFiles& model, const EnvLookup& env) {
  const Locale locale = locale_id ? Locale{*locale_id} : current_locale(env);
  lorquin::Result<std::unique_ptr<Transcriber>> transcriber =
      Transcriber::for_locale(locale, model);
  if (!transcriber) return transcriber.error();
  if (std::optional<AssetInstallationRequest> request = asset_installation_request(**transcriber)) {
    if (std::error_code ec = request->download_and_install()) return ec;
  }
  lorquin::Result<std::unique_ptr<Analyzer>> analyzer = Analyzer::create(**transcriber);
  if (!analyzer) return analyzer.error();
  lorquin::Result<AudioFile> file = AudioFile::open(path);
  if (!file) return file.error();

  // Written only by the collecting thread until it has been joined.
  std::string transcript;
  std::error_code collect_failure;
  std::thread collector([&results = (*transcriber)->results(), &transcript, &collect_failure] {
    collect_failure = collect_transcript(results, transcript);
  });
  // The results end whenever the analyser finishes, failed or not, so the join below is prompt
  // on every path.
  std::error_code analyse_failure;
  lorquin::Result<std::optional<double>> last = (*analyzer)->analyze_sequence(*file);
  if (!last) {
    analyse_failure = last.error();
    (*analyzer)->cancel_and_finish_now();
  } else if (*last) {
    analyse_failure = (*analyzer)->finalize_and_finish(**last);
  } else {
    (*analyzer)->cancel_and_finish_now();
  }
  collector.join();
  if (analyse_failure) return analyse_failure;
  if (collect_failure) return collect_failure;
  return transcript;
}

}  // namespace speech
