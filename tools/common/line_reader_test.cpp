// LineReader over a pipe: where lines are cut, a last line without a line feed, long lines.
#include "line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tools {
namespace {

TEST(LineReader, SplitsOnLineFeedsAndKeepsALastLineWithoutOne) {
  const std::string long_line(300'000, 'x');  // longer than one read and than the kept buffer
  const struct {
    std::string input;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb\r\n", {"a", "", "b\r"}},
      {long_line + "\ny", {long_line, "y"}},
      {"a\n" + long_line + long_line + long_line + long_line + "\nb\n",
       {"a", long_line + long_line + long_line + long_line, "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 10));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      EXPECT_EQ(::write(fds[1], c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
      ::close(fds[1]);
    });
    LineReader reader(fds[0]);
    std::vector<std::string> got;
    while (auto line = reader.next()) got.push_back(*line);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tools
