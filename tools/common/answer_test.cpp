// The answer writer: the exact line each kind of answer becomes.
#include "answer.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(SerialiseAnswer, WritesOneCompactObjectWithSortedKeysAndEscapes) {
  const struct {
    const char* name;
    Answer answer;
    std::optional<std::string> want;
  } kCases[] = {
      {"keys in byte order", {{"text", "t"}, {"pages", std::int64_t{3}}, {"id", "a"}},
       R"({"id":"a","pages":3,"text":"t"})"},
      {"empty", {}, "{}"},
      {"solidus escaped in keys and values", {{"a/b", "llama.cpp/tiny"}},
       R"({"a\/b":"llama.cpp\/tiny"})"},
      {"line breaks and controls escaped",
       {{"t", std::string("l1\nl2\r\t\"q\"\\\x01")}},
       R"({"t":"l1\nl2\r\t\"q\"\\\u0001"})"},
      {"booleans and integers", {{"b", true}, {"f", false}, {"n", std::int64_t{-42}}},
       R"({"b":true,"f":false,"n":-42})"},
      {"utf-8 kept as it is", {{"t", "caf\xC3\xA9"}}, "{\"t\":\"caf\xC3\xA9\"}"},
      {"invalid utf-8 fails", {{"t", "\xFF"}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialise_answer(c.answer), c.want);
  }
}

// Captures what emit writes through a pipe; the output is small enough to fit the pipe before
// anything reads it.
std::string emitted(const Answer& answer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  emit(answer, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  return out;
}

TEST(Emit, WritesExactlyOneLineOrNothing) {
  // The newline inside the value is escaped, so the only raw newline is the final one.
  EXPECT_EQ(emitted({{"t", "a\nb"}, {"id", "x"}}), "{\"id\":\"x\",\"t\":\"a\\nb\"}\n");
  // C0 80 is an overlong encoding of NUL, which is invalid UTF-8, so nothing is written.
  EXPECT_EQ(emitted({{"t", "\xC0\x80"}}), "");
}

}  // namespace
}  // namespace tools
