// The request loop in process: the probe, how standard input is cut into lines, and one answer per
// line in order.
#include "program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pdf_fixtures.h"
#include "temp_dir.h"

namespace pdf_text {
namespace {

// Runs the program with `args` (args[0] as the program's own name) on `input`; returns what it
// wrote. Input and output stay small enough to fit in a pipe's buffer.
std::string run_with(std::vector<std::string> args, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data(), in[0], out[1]), 0);
  ::close(in[0]);
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(out[0]);
  return output;
}

TEST(Run, ProbeAnywhereAnswersOnlyThat) {
  const std::string request = R"({"id":"1","path":"/nonexistent"})"
                              "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--probe"}, {"prog", "--probe"}, {"prog", "a", "--probe", "b"}}) {
    EXPECT_EQ(run_with(args, request), "{\"available\":true}\n");
  }
  // Only the exact argument counts.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"prog", "--Probe"}, {"prog", "-probe"}, {"prog", "--probe=1"}}) {
    EXPECT_EQ(run_with(args, request), "{\"id\":\"1\",\"unreadable\":\"unreadable\"}\n");
  }
}

TEST(Run, AnswersEveryLineInOrder) {
  const host::TempDir dir("lorquin-pdf");
  const std::string path =
      dir.write("a.pdf", pdf_fixture::make_pdf({.pages = {{.lines = {"Hello"}}}})).string();
  const std::string ok = "{\"id\":\"1\",\"path\":\"" + path + "\"}";
  const std::string want_ok = "{\"id\":\"1\",\"pages\":1,\"text\":\"Hello\\n\"}\n";
  const std::string bad = "{\"unreadable\":\"request\"}\n";
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } kCases[] = {
      {"nothing", "", ""},
      {"one line", ok + "\n", want_ok},
      {"a last line without a line break", ok + "\n" + ok, want_ok + want_ok},
      {"carriage return before the line break", ok + "\r\n", want_ok},
      {"empty lines", "\n\n", bad + bad},
      {"undecodable lines between requests", ok + "\nnot json\n{\"id\":\"2\"}\n" + ok + "\n",
       want_ok + bad + bad + want_ok},
      {"an id echoed with its solidus escaped",
       "{\"id\":\"a/b\",\"path\":\"" + dir.file("none.pdf").string() + "\"}\n",
       "{\"id\":\"a\\/b\",\"unreadable\":\"unreadable\"}\n"},
      // The system's calls end a path at its first NUL byte, which would name a.pdf.
      {"a path holding a NUL byte names no file",
       "{\"id\":\"n\",\"path\":\"" + path + "\\u0000.txt\"}\n",
       "{\"id\":\"n\",\"unreadable\":\"unreadable\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with({"prog"}, c.input), c.want);
  }
}

}  // namespace
}  // namespace pdf_text
