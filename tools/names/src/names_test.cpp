// lorquin-names' logic over a fake platform layer: every answer the program gives, its exit
// statuses, request decoding and the request loop, run in-process over pipes.
#include "names.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "program.h"

namespace names {
namespace {

// A pipe end pair closed on destruction.
struct Pipe {
  // Each end holds -1 once closed, so close_read, close_write and the destructor may run in any
  // order and more than once without closing a descriptor twice.
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Everything until end of file; requires the write end closed.
  std::string drain() {
    std::string out;
    char buf[4096];
    // Stops when read returns 0 at end of file or -1 on an error; with the write end still open it
    // would block instead of returning.
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// What one run of the program gave: its standard output, its status and the input it left unread.
struct Outcome {
  std::string out;
  int status = -1;
  std::string unread;
};

// Runs the program on `service` with `input` (small enough for a pipe) as standard input.
Outcome run_program(FakeService& service, bool probe, const std::string& input) {
  // Both pipes close their ends when this function returns, after the output and the leftover
  // input have been drained.
  Pipe in;
  Pipe out;
  // The whole input is written before the program starts and nothing reads it yet, so input larger
  // than the pipe's buffer would block here forever.
  EXPECT_EQ(::write(in.write, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end now lets the program's reader see end of file right after the last byte.
  in.close_write();
  FakePlatform platform(service);
  Outcome outcome;
  // The program gets the input's read end and the output's write end; the pipes keep ownership and
  // close them later.
  outcome.status = start(platform, probe, {in.read, out.write});
  // The output's write end must be closed before draining, or drain would block waiting for more
  // bytes.
  out.close_write();
  outcome.out = out.drain();
  // Equal to `input` when the program never read standard input.
  outcome.unread = in.drain();
  return outcome;
}

// Probe mode and an unavailable model answer once from the model's report alone: no input is
// consumed, no session is asked anything, and the model is fetched exactly once.
TEST(Names, AnswersOnceAndExitsWithoutReadingInputOutsideRequestMode) {
  const FakeService available;
  FakeService unavailable;
  unavailable.availability = {false, "modelNotReady"};
  FakeService sized;
  sized.context_size = 8192;
  sized.identifier = "llama.cpp/tiny";

  // The first case expects 4096 where the service gives no context size, and every expected answer
  // shows '/' written as "\/".
  const struct {
    const char* name;
    FakeService service;
    bool probe;
    std::string want_out;
    int want_status;
  } kCases[] = {
      {"probe, context size unknown", available, true,
       R"({"available":true,"contextSize":4096,"model":"fake\/model"})"
       "\n",
       0},
      {"probe, context size known", sized, true,
       R"({"available":true,"contextSize":8192,"model":"llama.cpp\/tiny"})"
       "\n",
       0},
      {"probe, unavailable", unavailable, true,
       R"({"available":false,"reason":"modelNotReady"})"
       "\n",
       0},
      {"requests, unavailable", unavailable, false,
       R"({"error":"unavailable"})"
       "\n",
       kExitUnavailable},
  };
  // A request that would be answered if it were read; finding it in `unread` proves these paths
  // never touch standard input.
  const std::string input = R"({"id":"1","instructions":"i","prompt":"p"})"
                            "\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy per case, so `calls` and `models_made` start empty and the const table is never
    // changed.
    FakeService service = c.service;
    const Outcome outcome = run_program(service, c.probe, input);
    EXPECT_EQ(outcome.out, c.want_out);
    EXPECT_EQ(outcome.status, c.want_status);
    EXPECT_EQ(outcome.unread, input);
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(service.models_made, 1);
  }
}

// The last request has no trailing line feed and is still answered, and key order within a request
// does not matter.
TEST(Names, AnswersEveryRequestWithItsIdInOrderFromAFreshSession) {
  FakeService service;
  const Outcome outcome = run_program(service, false,
                                      R"({"id":"a/1","instructions":"be brief","prompt":"one"})"
                                      "\n"
                                      R"({"prompt":"two","instructions":"be kind","id":"b"})"
                                      "\n"
                                      R"({"id":"c","instructions":"","prompt":"line\nbreak"})");
  // The fake echoes "instructions|prompt"; the JSON escape "\n" in the third prompt becomes a real
  // line feed and is escaped again on output.
  EXPECT_EQ(outcome.out, R"({"id":"a\/1","text":"be brief|one"})"
                         "\n"
                         R"({"id":"b","text":"be kind|two"})"
                         "\n"
                         R"({"id":"c","text":"|line\nbreak"})"
                         "\n");
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(service.calls.size(), 3u);
  // Session numbers 1, 2 and 3 show that each request got its own fresh session, all with the
  // default options.
  for (int i = 0; i < 3; ++i) {
    const FakeCall& call = service.calls[i];
    EXPECT_EQ(call.session, i + 1);
    EXPECT_FALSE(call.options.temperature.has_value());
    EXPECT_EQ(call.options.maximum_response_tokens, 24);
  }
  EXPECT_EQ(service.calls[1].instructions, "be kind");
  EXPECT_EQ(service.calls[2].prompt, "line\nbreak");
}

// A failed generation is answered with its error word, and the request after it is still served
// normally.
TEST(Names, AnswersAFailedGenerationWithItsErrorWordAndGoesOn) {
  const std::pair<GenerationFailure, std::string> kCases[] = {
      {GenerationFailure::kExceededContextWindowSize, "context"},
      {GenerationFailure::kFailed, "failed"},
  };
  FakeService service;
  std::string input;
  std::string want;
  int n = 0;
  for (const auto& [error, word] : kCases) {
    const std::string prompt = "p" + std::to_string(++n);
    // The fake returns this failure for exactly this prompt; any other prompt gets the echo.
    service.responses[prompt] = error;
    input += R"({"id":")" + prompt + R"(","instructions":"i","prompt":")" + prompt + "\"}\n";
    // The expected answer puts "error" before "id" but "id" before "text", the order the written
    // keys come out in.
    want += R"({"error":")" + word + R"(","id":")" + prompt + "\"}\n";
  }
  input += R"({"id":"after","instructions":"i","prompt":"ok"})"
           "\n";
  want += R"({"id":"after","text":"i|ok"})"
          "\n";
  const Outcome outcome = run_program(service, false, input);
  EXPECT_EQ(outcome.out, want);
  EXPECT_EQ(outcome.status, 0);
}

TEST(Names, GivesNoAnswerToAnUndecodableLineAndAnswersTheNext) {
  // Empty lines, non-objects, missing or non-string fields, a differently cased key, truncated or
  // trailing JSON, a raw 0xFF byte and a lone surrogate escape must each yield no answer.
  const std::string kLines[] = {
      "",
      "not json",
      "[]",
      R"(["id","instructions","prompt"])",
      "\"text\"",
      "{}",
      R"({"id":"x","prompt":"p"})",
      R"({"id":"x","instructions":"i"})",
      R"({"instructions":"i","prompt":"p"})",
      R"({"id":null,"instructions":"i","prompt":"p"})",
      R"({"id":1,"instructions":"i","prompt":"p"})",
      R"({"id":"x","instructions":["i"],"prompt":"p"})",
      R"({"id":"x","instructions":"i","prompt":{}})",
      R"({"Id":"x","instructions":"i","prompt":"p"})",
      R"({"id":"x","instructions":"i","prompt":"p")",
      R"({"id":"x","instructions":"i","prompt":"p"} {})",
      "{\"id\":\"x\",\"instructions\":\"i\",\"prompt\":\"\xFF\"}",
      R"({"id":"x","instructions":"i","prompt":"\ud800"})",
  };
  for (const std::string& line : kLines) {
    SCOPED_TRACE(line);
    FakeService service;
    const Outcome outcome =
        run_program(service, false, line + "\n" + R"({"id":"n","instructions":"i","prompt":"p"})");
    EXPECT_EQ(outcome.out, R"({"id":"n","text":"i|p"})"
                           "\n");
    EXPECT_EQ(outcome.status, 0);
    // One session means the bad line made none; only the good request that follows reached the
    // model.
    EXPECT_EQ(service.sessions_made, 1);
  }
}

TEST(Names, IgnoresExtraKeysAndToleratesSpacing) {
  FakeService service;
  const Outcome outcome =
      run_program(service, false,
                  R"({"id":"x","instructions":"i","prompt":"p","extra":[1,{"a":null}],"ID":"y"})"
                  "\n"
                  R"(  { "id" : "y" , "instructions" : "\u00e9" , "prompt" : "\/" }  )"
                  "\n");
  EXPECT_EQ(outcome.out, R"({"id":"x","text":"i|p"})"
                         "\n"
                         "{\"id\":\"y\",\"text\":\"\xC3\xA9|\\/\"}\n");
}

TEST(Names, EndsAtOnceWithStatusZeroWhenInputEnds) {
  // A lone line feed reads as an empty line, which does not decode, so blank input gives no
  // answer, no session and status 0.
  for (const std::string input : {"", "\n", "\n\n"}) {
    FakeService service;
    const Outcome outcome = run_program(service, false, input);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(service.sessions_made, 0);
  }
}

// Every element is checked, argv[0] included, so a lone "--probe" counts; only that exact spelling
// matches.
TEST(IsProbe, LooksForTheExactFlagAtAnyPosition) {
  const struct {
    std::vector<const char*> args;
    bool want;
  } kCases[] = {
      {{"lorquin-names"}, false},
      {{"lorquin-names", "--probe"}, true},
      {{"lorquin-names", "x", "y", "--probe"}, true},
      {{"--probe"}, true},
      {{"lorquin-names", "--probe=1", "-probe", "--PROBE", "probe"}, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_probe(c.args), c.want) << c.args.back();
  }
}

}  // namespace
}  // namespace names
