// lorquin-names end to end on the real engine: the built program run on tiny models that the
// tests write themselves (random weights, or weights that always predict one token).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "temp_dir.h"
#include "tiny_model.h"

namespace names {
namespace {

namespace fs = std::filesystem;

// The tests share one set of model files, written once for the whole suite into a temporary
// directory. Every test spawns the built program anew, so nothing passes between runs except those
// files.
class NamesProcess : public ::testing::Test {
 protected:
  // Writes five variants. The default has a context of 256 and the name "tiny". The others are one
  // trained on a 100000 context, one without general.name, one whose every position predicts "a",
  // and one that predicts "<|end|>". A failed write is reported with the file's name.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<host::TempDir>("names-test");
    testing::TinyModelOptions tiny;
    testing::TinyModelOptions long_context;
    long_context.context_length = 100'000;
    testing::TinyModelOptions nameless;
    nameless.name = std::nullopt;
    testing::TinyModelOptions letters;
    letters.constant_token = "a";
    testing::TinyModelOptions silent;
    silent.constant_token = "<|end|>";
    const std::pair<const char*, testing::TinyModelOptions> kModels[] = {
        {"tiny.gguf", tiny},       {"long.gguf", long_context}, {"nameless.gguf", nameless},
        {"letters.gguf", letters}, {"silent.gguf", silent},
    };
    // A file that starts like a model and then holds nothing of one.
    std::ofstream(dir_->file("garbage.gguf")) << "GGUF\x03" << std::string(64, '\xFF');
    for (const auto& [file, options] : kModels) {
      ASSERT_TRUE(testing::write_tiny_model(dir_->file(file), options)) << file;
    }
  }
  static void TearDownTestSuite() {
    dir_.reset();
  }

  // The path of a file in the shared directory, whether or not it was written. The probe cases use
  // "missing.gguf" this way.
  static std::string model(const char* file) { return dir_->file(file).string(); }

  // The program with `env` and `args`; its standard error must stay empty.
  static host::Process spawn(std::vector<std::pair<std::string, std::string>> env,
                             std::vector<std::string> args = {}) {
    return host::Process({.program = host::built_program("lorquin-names"),
                          .args = std::move(args),
                          .env = std::move(env)});
  }

  // Runs the program on `model_path` with `input`, and returns its output lines after checking
  // that it ended with status 0 and wrote nothing to standard error.
  static std::vector<std::string> answers(const std::string& model_path, const std::string& input) {
    host::Process p = spawn({{"LORQUIN_NAMES_MODEL", model_path}});
    EXPECT_FALSE(p.write_stdin(input));
    // Closing standard input is what ends the program's request loop. Without it, the read loop
    // below would wait for an end of output that never comes.
    p.close_stdin();
    std::vector<std::string> lines;
    while (auto line = p.read_line(host::Output::kStdout)) lines.push_back(*line);
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(0));
    EXPECT_EQ(p.stderr_text(), "");
    return lines;
  }

  // One request as a single JSON line with the three keys that every decodable request here
  // carries. The trailing newline ends the line for the program's line reader.
  static std::string request(const std::string& id, const std::string& prompt) {
    return nlohmann::json{{"id", id}, {"instructions", "Suggest a name."}, {"prompt", prompt}}
               .dump() +
           "\n";
  }

  static inline std::unique_ptr<host::TempDir> dir_;
};

// "--probe" selects probe mode at any position, as the {"x", "--probe"} case shows. The long
// model's 100000 context is reported as 4096. The nameless model is reported as
// "llama.cpp/nameless". A missing file and a damaged file both answer unavailable with status 0.
TEST_F(NamesProcess, ProbeNamesTheModelAndItsContext) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{{"LORQUIN_NAMES_MODEL", model("tiny.gguf")}},
       {"--probe"},
       R"({"available":true,"contextSize":256,"model":"llama.cpp\/tiny"})"},
      {{{"LORQUIN_NAMES_MODEL", model("tiny.gguf")}},
       {"x", "--probe"},
       R"({"available":true,"contextSize":256,"model":"llama.cpp\/tiny"})"},
      {{{"LORQUIN_NAMES_MODEL", model("long.gguf")}},
       {"--probe"},
       R"({"available":true,"contextSize":4096,"model":"llama.cpp\/tiny"})"},
      {{{"LORQUIN_NAMES_MODEL", model("nameless.gguf")}},
       {"--probe"},
       R"({"available":true,"contextSize":256,"model":"llama.cpp\/nameless"})"},
      {{{"LORQUIN_NAMES_MODEL", model("missing.gguf")}},
       {"--probe"},
       R"({"available":false,"reason":"modelNotReady"})"},
      {{{"LORQUIN_NAMES_MODEL", model("garbage.gguf")}},
       {"--probe"},
       R"({"available":false,"reason":"modelNotReady"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    host::Process p = spawn(c.env, c.args);
    EXPECT_EQ(p.read_line(host::Output::kStdout), c.want);
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(0));
    // Exactly one line: after the probe answer, standard output is at its end.
    EXPECT_TRUE(p.at_eof(host::Output::kStdout) || !p.read_line(host::Output::kStdout).has_value());
    EXPECT_EQ(p.stderr_text(), "");
  }
}

// With LORQUIN_NAMES_MODEL empty, the model is found at XDG_DATA_HOME/lorquin/names.gguf. When
// XDG_DATA_HOME is empty too, it is found at HOME/.local/share/lorquin/names.gguf. An empty
// variable counts as unset.
TEST_F(NamesProcess, FindsTheModelUnderTheDataDirectory) {
  const fs::path data = dir_->file("data");
  fs::create_directories(data / "lorquin");
  fs::copy_file(model("tiny.gguf"), data / "lorquin" / "names.gguf",
                fs::copy_options::overwrite_existing);
  const std::string want = R"({"available":true,"contextSize":256,"model":"llama.cpp\/tiny"})";
  const std::vector<std::pair<std::string, std::string>> kEnvs[] = {
      {{"LORQUIN_NAMES_MODEL", ""}, {"XDG_DATA_HOME", data}},
      {{"LORQUIN_NAMES_MODEL", ""}, {"XDG_DATA_HOME", ""}, {"HOME", dir_->path().string()}},
  };
  // Both copies hold tiny.gguf, so both cases expect the same answer. The test shows that each
  // location is found, not which one is preferred when both exist.
  fs::create_directories(dir_->path() / ".local" / "share" / "lorquin");
  fs::copy_file(model("tiny.gguf"), dir_->path() / ".local" / "share" / "lorquin" / "names.gguf",
                fs::copy_options::overwrite_existing);
  for (const auto& env : kEnvs) {
    host::Process p = spawn(env, {"--probe"});
    EXPECT_EQ(p.read_line(host::Output::kStdout), want);
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(0));
  }
}

// The input is a regular file given as descriptor 0, so its shared offset shows whether the
// program read any of it. It must answer {"error":"unavailable"} and exit with status 4 before
// reading.
TEST_F(NamesProcess, UnavailableModelEndsRequestModeWithoutReadingInput) {
  const int fd =
      ::open(dir_->write("input.jsonl", request("1", "hello")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host::Process p({.program = host::built_program("lorquin-names"),
                   .env = {{"LORQUIN_NAMES_MODEL", model("missing.gguf")}},
                   .fds = {{0, fd}},
                   .in = host::Stdio::kClosed});
  EXPECT_EQ(p.read_line(host::Output::kStdout), R"({"error":"unavailable"})");
  EXPECT_EQ(p.wait(), host::ExitStatus::exited(4));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // the shared offset never moved
  ::close(fd);
}

// Answers come in input order and echo each id as given, "/" included. Each answer holds exactly
// the keys id and text.
TEST_F(NamesProcess, AnswersRequestsInOrderAndTheSameRequestAlike) {
  const std::vector<std::string> lines = answers(
      model("tiny.gguf"), request("a", "A cat") + request("b/2", "A dog") + request("c", "A cat"));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<nlohmann::json> got;
  for (const std::string& line : lines) got.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(got[0]["id"], "a");
  EXPECT_EQ(got[1]["id"], "b/2");
  EXPECT_EQ(got[2]["id"], "c");
  for (const auto& answer : got) {
    EXPECT_TRUE(answer["text"].is_string()) << answer;
    EXPECT_EQ(answer.size(), 2u) << answer;
  }
  // Greedy and no state carried over: the same conversation gives the same text.
  EXPECT_EQ(got[0]["text"], got[2]["text"]);
}

// The letters model emits "a" at every step, so 24 letters is the token cap. The silent model
// emits the end token first, which gives an empty text.
TEST_F(NamesProcess, StopsAtTheTokenCapOrTheEndOfGeneration) {
  EXPECT_EQ(answers(model("letters.gguf"), request("1", "Go on")),
            std::vector<std::string>{R"({"id":"1","text":")" + std::string(24, 'a') + "\"}"});
  EXPECT_EQ(answers(model("silent.gguf"), request("1", "Go on")),
            std::vector<std::string>{R"({"id":"1","text":""})"});
}

// 300 words exceed the letters model's default 256-token context. The program answers error
// "context" with the request's id, and the next request is still answered normally, so one failing
// request does not end the loop.
TEST_F(NamesProcess, AnswersAPromptLongerThanTheContextWithContext) {
  std::string prompt;
  for (int i = 0; i < 300; ++i) prompt += "word ";
  EXPECT_EQ(answers(model("letters.gguf"), request("long", prompt) + request("next", "Hi")),
            (std::vector<std::string>{R"({"error":"context","id":"long"})",
                                      R"({"id":"next","text":")" + std::string(24, 'a') + "\"}"}));
}

// None of these lines gets an answer: the empty line, the non-JSON line, the array, the request
// without instructions, and the one with a non-string prompt. The extra "more" key is ignored. The
// last line has no trailing newline and is still answered.
TEST_F(NamesProcess, SkipsUndecodableLinesAndIgnoresExtraKeys) {
  const std::string input =
      "\nnot json\n[1]\n"
      R"({"id":"x","prompt":"p"})"
      "\n"
      R"({"id":"x","instructions":"i","prompt":7})"
      "\n"
      R"({"id":"e","instructions":"i","prompt":"p","more":{"k":[1]}})"
      "\n"
      R"({"id":"last","instructions":"i","prompt":"p"})";
  const std::string text = std::string(24, 'a');
  EXPECT_EQ(answers(model("letters.gguf"), input),
            (std::vector<std::string>{R"({"id":"e","text":")" + text + "\"}",
                                      R"({"id":"last","text":")" + text + "\"}"}));
}

// Empty input gives no answers, but answers() still checks for status 0 and an empty standard
// error.
TEST_F(NamesProcess, EndOfInputAtOnceGivesNoOutput) {
  EXPECT_TRUE(answers(model("tiny.gguf"), "").empty());
}

}  // namespace
}  // namespace names
