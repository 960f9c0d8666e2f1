// Tests of the shared pieces: the UTF-8 decoder's boundaries, the write-all loop over a pipe,
// error categories and the start-up reopening of closed standard descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lorquin/error_category.h"
#include "lorquin/process_setup.h"
#include "lorquin/result.h"
#include "lorquin/utf8.h"
#include "lorquin/write_all.h"

namespace lorquin {
namespace {

TEST(Utf8, ValidatesAndRepairsAtEveryBoundary) {
  const struct {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  } kCases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC2\x80", true, "\xC2\x80"},                   // U+0080, shortest two-byte form
      {"\xC1\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two bad bytes
      {"\xE0\x9F\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                           // U+D7FF
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                   // U+10FFFF
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},  // truncated: the maximal prefix is one U+FFFD
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired);
  }
}

TEST(WriteAll, WritesEveryPieceInOrderThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Pieces larger than the pipe's buffer force short writes while the reader drains.
  std::vector<std::uint8_t> a(200'000), b(3), c(100'000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  b = {1, 2, 3};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::array<std::uint8_t, 4096> buf;
    for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + n);
  });
  const std::span<const std::uint8_t> pieces[] = {a, {}, b, c};
  std::size_t written = 0;
  EXPECT_FALSE(write_all(fds[1], pieces, &written));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(written, a.size() + b.size() + c.size());
  std::vector<std::uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(got, want);
}

TEST(WriteAll, ReportsTheErrorAndWhatWentOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::uint8_t bytes[] = {1, 2, 3};
  std::size_t written = 99;
  // SIGPIPE is the process's to ignore; the test runner's default would end the run.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(fds[1], bytes, &written), std::errc::broken_pipe);
  EXPECT_EQ(written, 0u);
  ::close(fds[1]);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  EXPECT_FALSE(v.error());
  Result<int> e = std::make_error_code(std::errc::timed_out);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), std::errc::timed_out);
  EXPECT_FALSE(Result<int>().ok());
}

const char* parity(int code) { return code % 2 == 0 ? "even" : "odd"; }

TEST(ErrorCategory, GivesItsNameAndMessagesAndKeepsItsCodesApart) {
  static const ErrorCategory first("first", parity);
  static const ErrorCategory second("second", parity);
  const std::error_code a(3, first), b(3, second);
  EXPECT_STREQ(a.category().name(), "first");
  EXPECT_EQ(a.message(), "odd");
  EXPECT_EQ(std::error_code(4, second).message(), "even");
  EXPECT_EQ(a, std::error_code(3, first));
  EXPECT_NE(a, b);  // the same value in another category is another error
  EXPECT_NE(a, std::error_code(3, std::generic_category()));
}

// What a descriptor is open on, or nothing when it is closed.
struct OpenFile {
  dev_t dev;
  ino_t ino;
  int access;  // O_RDONLY, O_WRONLY or O_RDWR
  friend bool operator==(const OpenFile&, const OpenFile&) = default;
};

std::optional<OpenFile> open_file(int fd) {
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fstat(fd, &st) != 0) return std::nullopt;
  return OpenFile{st.st_dev, st.st_ino, flags & O_ACCMODE};
}

TEST(ReopenClosedStandardFds, OpensDevNullOnClosedOnesAndLeavesOpenOnesAlone) {
  struct stat null_st;
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  const OpenFile dev_null{null_st.st_dev, null_st.st_ino, O_RDWR};
  const struct {
    const char* name;
    std::array<bool, 3> closed;
  } kCases[] = {
      {"input", {true, false, false}},
      {"error", {false, false, true}},
      {"input and error", {true, false, true}},
      {"all three", {true, true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Descriptors that stay open point at a pipe, so that leaving them alone shows.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::optional<OpenFile> pipe_end = open_file(pipe_fds[1]);
    std::array<int, 3> saved;
    for (int fd = 0; fd <= 2; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd = 0; fd <= 2; ++fd) {
      if (c.closed[fd]) {
        ::close(fd);
      } else {
        ::dup2(pipe_fds[1], fd);
      }
    }
    reopen_closed_standard_fds();
    std::array<std::optional<OpenFile>, 3> got;
    for (int fd = 0; fd <= 2; ++fd) got[fd] = open_file(fd);
    // Restore before asserting: the test's own output goes through 1 and 2.
    for (int fd = 0; fd <= 2; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (int fd = 0; fd <= 2; ++fd) {
      SCOPED_TRACE(fd);
      EXPECT_EQ(got[fd], c.closed[fd] ? std::optional(dev_null) : pipe_end);
    }
  }
}

}  // namespace
}  // namespace lorquin
