// The built lorquin-pdf-text as the host starts it: the probe, exit statuses, nothing on standard
// error, one answer per line over a long session, and the end of the program when the host
// closes its output.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "pdf_fixtures.h"
#include "temp_dir.h"

namespace {

host::Process start(std::vector<std::string> args = {}) {
  return host::Process(
      {.program = host::built_program("lorquin-pdf-text"), .args = std::move(args)});
}

std::string request(const std::string& id, const std::string& path) {
  return "{\"id\":\"" + id + "\",\"path\":\"" + path + "\"}\n";
}

TEST(PdfTextProcess, ProbeAnswersWithoutReadingInput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--probe"}, {"first", "--probe", "last"}}) {
    host::Process child = start(args);
    // Input stays open: a program that read it would answer the request and then wait for ever.
    // The write fails when the program has already ended, which is as good.
    (void)child.write_stdin(request("1", "/nonexistent"));
    EXPECT_EQ(host::to_text(child.read_to_eof(host::Output::kStdout)), "{\"available\":true}\n");
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
    EXPECT_EQ(child.stderr_text(), "");
  }
}

TEST(PdfTextProcess, LongSessionGetsOneAnswerPerLineInOrder) {
  const host::TempDir dir("lorquin-pdf");
  const std::string text =
      dir.write("t.pdf", pdf_fixture::make_pdf(pdf_fixture::text_document(3, 5))).string();
  const std::string locked =
      dir.write("l.pdf", pdf_fixture::make_pdf(
                            {.pages = {{}}, .encryption = pdf_fixture::Encryption::kUserPassword}))
          .string();
  const std::string garbage = dir.write("g.pdf", "%PDF-1.7\n garbage \x01\x02\n").string();
  const struct {
    std::string line;
    std::string want_prefix;
  } kKinds[] = {
      {request("N", text), "{\"id\":\"N\",\"pages\":3,\"text\":\"Page 1 line 1: the quick"},
      {request("N", locked), "{\"id\":\"N\",\"unreadable\":\"encrypted\"}"},
      {request("N", garbage), "{\"id\":\"N\",\"unreadable\":\"unreadable\"}"},
      {request("N", dir.file("missing.pdf").string()),
       "{\"id\":\"N\",\"unreadable\":\"unreadable\"}"},
      {"{\"id\":\"N\"}\n", "{\"unreadable\":\"request\"}"},
      {"\n", "{\"unreadable\":\"request\"}"},
  };
  constexpr int kRequests = 1201;  // the last is a request for the text document
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < kRequests; ++i) {
    const auto& kind = kKinds[i % std::size(kKinds)];
    std::string line = kind.line;
    std::string prefix = kind.want_prefix;
    for (std::string* s : {&line, &prefix}) {
      if (const auto at = s->find("\"N\""); at != std::string::npos) {
        s->replace(at, 3, "\"" + std::to_string(i) + "\"");
      }
    }
    input += line;
    want.push_back(prefix);
  }
  input.pop_back();  // the last line has no line break and is still a line

  host::Process child = start();
  ASSERT_FALSE(child.write_stdin(input));
  child.close_stdin();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> line = child.read_line(host::Output::kStdout);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with(want[i])) << *line;
  }
  EXPECT_EQ(host::to_text(child.read_to_eof(host::Output::kStdout)), "");
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
  EXPECT_EQ(child.stderr_text(), "");
}

// Sparse files, so that their size costs the disk nothing: a file larger than the text engine
// takes is refused before any of it is read or copied, and the session goes on.
TEST(PdfTextProcess, FilesTooLargeToReadAreUnreadableAndTheNextRequestIsAnswered) {
  const host::TempDir dir("lorquin-pdf");
  const std::string text =
      dir.write("t.pdf", pdf_fixture::make_pdf({.pages = {{.lines = {"after"}}}})).string();
  const struct {
    const char* name;
    std::int64_t bytes;
  } kSizes[] = {{"one byte past 2 GiB - 1", std::int64_t{1} << 31}, {"64 GiB", std::int64_t{64} << 30}};
  std::string input;
  std::vector<std::string> want;
  for (const auto& size : kSizes) {
    const std::string path = dir.file(size.name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size.bytes), 0);
    ::close(fd);
    input += request(size.name, path) + request("next", text);
    want.push_back("{\"id\":\"" + std::string(size.name) + "\",\"unreadable\":\"unreadable\"}");
    want.push_back("{\"id\":\"next\",\"pages\":1,\"text\":\"after\\n\"}");
  }
  host::Process child = start();
  ASSERT_FALSE(child.write_stdin(input));
  child.close_stdin();
  for (const std::string& line : want) {
    EXPECT_EQ(child.read_line(host::Output::kStdout), line);
  }
  EXPECT_EQ(host::to_text(child.read_to_eof(host::Output::kStdout)), "");
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
  EXPECT_EQ(child.stderr_text(), "");
}

TEST(PdfTextProcess, EndsWhenTheHostClosesItsOutput) {
  host::Process child = start();
  child.close_output(host::Output::kStdout);
  ASSERT_FALSE(child.write_stdin("{}\n"));
  EXPECT_EQ(child.wait(), host::ExitStatus::killed_by(SIGPIPE));
}

}  // namespace
