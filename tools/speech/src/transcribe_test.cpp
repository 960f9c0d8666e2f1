// Tests of collecting results into a transcript across threads.
#include "transcribe.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "speech_error.h"

namespace speech {
namespace {

// The collector starts before anything is delivered, so next() blocks and wakes for each text;
// texts are appended after the existing "kept " exactly as given, the empty text adding nothing
// and the newline kept.
TEST(CollectTranscript, AppendsResultsBackToBackAsDelivered) {
  ResultSequence results;
  std::string transcript = "kept ";
  std::error_code failure;
  std::thread collector([&] { failure = collect_transcript(results, transcript); });
  results.deliver("go forward");
  results.deliver(" ten meters");
  results.deliver("");
  results.deliver("\n two ");
  results.finish();
  collector.join();
  EXPECT_FALSE(failure);
  EXPECT_EQ(transcript, "kept go forward ten meters\n two ");
}

// All on one thread: finish() comes before reading, so next() never blocks, the text queued first
// comes out before the failure, and the delivery after finish() is dropped.
TEST(CollectTranscript, EndsWithTheSequencesFailureAfterItsTexts) {
  ResultSequence results;
  results.deliver("heard");
  results.finish(SpeechErrc::kEngineFailed);
  results.deliver("after the end");  // a sequence that has ended stays ended
  std::string transcript;
  EXPECT_EQ(collect_transcript(results, transcript), make_error_code(SpeechErrc::kEngineFailed));
  EXPECT_EQ(transcript, "heard");
}

}  // namespace
}  // namespace speech
