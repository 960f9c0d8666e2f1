/*
 * Tests the log line format and the file handling of ipc/logger.h. Each LoggerTest case gets a
 * fresh directory from mkdtemp, removed with all its contents on teardown, and points its Logger
 * objects into it; helpers read a file back whole or by lines and fill a file with 'x' bytes. The
 * cases pin the file mode under a narrow umask, the refusal of FIFOs and directories without
 * blocking, rotation at kLogRotateBytes, the retry after a missing directory, silence without a
 * path, and whole lines under concurrent writers.
 */
#include "ipc/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace p2p {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer; a null result means no
    // directory and ends SetUp.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines(const std::string& p) {
    std::vector<std::string> out;
    std::istringstream in(contents(p));
    // getline drops each line feed and yields no empty entry after the last one, so N log lines
    // give N entries.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static void write_bytes(const std::string& p, std::size_t n) {
    // The default open mode truncates, so the file ends with exactly n bytes whatever it held
    // before.
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
  }

  fs::path dir_;
};

TEST(LogLine, KeysSortedAndFieldsMerged) {
  // 1 s and 999999999 ns give 1000 + 999 = 1999 ms: the nanoseconds are truncated, not rounded.
  const timespec now{1, 999999999};
  EXPECT_EQ(format_log_line(now, "dial.failed",
                            {{"peer", "0a0b0c0d"}, {"endpoint", "e1"}, {"code", "timeout"}}),
            "{\"code\":\"timeout\",\"endpoint\":\"e1\",\"event\":\"dial.failed\","
            "\"peer\":\"0a0b0c0d\",\"t\":1999}\n");
  EXPECT_EQ(format_log_line(now, "no_hello", Json::object()), "{\"event\":\"no_hello\",\"t\":1999}\n");
  // Fields that are not an object are ignored; "t" and "event" fields replace the computed ones.
  EXPECT_EQ(format_log_line(now, "x", Json::array({1})), "{\"event\":\"x\",\"t\":1999}\n");
  // The fields are merged after "t" and "event" are set, so their values win, even a string for
  // "t".
  EXPECT_EQ(format_log_line(now, "x", {{"t", "late"}, {"event", "y"}}),
            "{\"event\":\"y\",\"t\":\"late\"}\n");
}

TEST(LogLine, TimeIsMillisecondsAndZeroBeforeTheEpoch) {
  // 123456789 ns / 1000000 = 123 ms is added to 1700000000000; 999999 ns is under one millisecond,
  // and any negative second count gives 0 whatever the nanoseconds.
  EXPECT_EQ(epoch_millis({1700000000, 123456789}), 1700000000123u);
  EXPECT_EQ(epoch_millis({0, 999999}), 0u);
  EXPECT_EQ(epoch_millis({-1, 500000000}), 0u);
}

TEST_F(LoggerTest, CreatesFileWith0600AndKeepsModeOfExistingFile) {
  // Under umask 0277 a plain create with 0600 would leave 0400; the file still ends at 0600
  // because the exclusive create is followed by fchmod.
  const mode_t old_umask = ::umask(0277);  // the mode is 0600 even under a narrow umask
  auto logger = make_logger(path("new.log"));
  log_event(*logger, "started", {{"loopbackOnly", false}});
  struct stat st;
  ASSERT_EQ(::stat(path("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // old.log exists, so the exclusive create fails with EEXIST and the plain open leaves its 0644
  // alone.
  write_bytes(path("old.log"), 0);
  ::chmod(path("old.log").c_str(), 0644);
  auto existing = make_logger(path("old.log"));
  log_event(*existing, "started", Json::object());
  ASSERT_EQ(::stat(path("old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::umask(old_umask);

  auto line = parse_json(lines(path("new.log")).at(0));
  ASSERT_TRUE(line);
  EXPECT_EQ(read_text(*line, "event"), "started");
  EXPECT_EQ(read_bool(*line, "loopbackOnly"), false);
  // Only the presence of an unsigned "t" is checked, since it comes from the real clock.
  EXPECT_TRUE(read_u64(*line, "t"));
}

TEST_F(LoggerTest, OpenLogFileAppendsAndClosesOnExec) {
  write_bytes(path("a.log"), 3);
  int fd = open_log_file(path("a.log"));
  ASSERT_GE(fd, 0);
  // With O_APPEND the write lands after the existing "xxx".
  EXPECT_EQ(::write(fd, "yz", 2), 2);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  EXPECT_EQ(contents(path("a.log")), "xxxyz");
  // A missing parent directory and a directory itself both give -1.
  EXPECT_EQ(open_log_file(path("missing/a.log")), -1);
  EXPECT_EQ(open_log_file(dir_.string()), -1);
}

// Only a regular file is a log: opening anything else must not block (a FIFO without a reader
// would block a plain open for good) and counts as a log that cannot be opened.
TEST_F(LoggerTest, PathThatIsNotARegularFileIsNoLogAndNeverBlocks) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking write-only open of a FIFO without a reader fails at once, so it never waits.
  EXPECT_EQ(open_log_file(fifo), -1);  // no reader
  auto logger = make_logger(fifo);
  // Each log_event retries the open while fd is -1 and fails again the same way.
  EXPECT_EQ(*logger->fd.read(), -1);
  log_event(*logger, "lost", Json::object());
  EXPECT_EQ(*logger->fd.read(), -1);

  // With a reader the open itself would succeed; the file type still refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(open_log_file(fifo), -1);
  log_event(*logger, "lost", Json::object());
  char byte;
  // A read of 0 means end of input: no writer holds the FIFO, so the refused descriptor was
  // closed.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written, and no writer is left
  ::close(reader);

  auto in_dir = make_logger(dir_.string());
  log_event(*in_dir, "lost", Json::object());
  EXPECT_EQ(*in_dir->fd.read(), -1);

  // A regular file is opened blocking and appending, as before.
  const int fd = open_log_file(path("plain.log"));
  ASSERT_GE(fd, 0);
  // keep_if_regular_file cleared O_NONBLOCK after the open, while O_APPEND stays.
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
  ::close(fd);
}

TEST_F(LoggerTest, RotatesOnlyWhenTheLineWouldGoBeyondOneMebibyte) {
  const std::string log = path("sidecar.log");
  auto logger = make_logger(log);
  // The line's length is known except for the digits of "t", which stay 13 until 2286.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Json fields = {{"pad", std::string(20, 'p')}};
  const std::size_t line_bytes = format_log_line(now, "fill", fields).size();
  // The logger already holds the file open with O_APPEND, so its writes follow this truncation and
  // refill; size plus line then equals kLogRotateBytes exactly, which is not beyond it.
  write_bytes(log, kLogRotateBytes - line_bytes);
  write_bytes(log + ".1", 7);  // an older rotated file, replaced by the rotation

  log_event(*logger, "fill", fields);
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes);
  EXPECT_EQ(fs::file_size(log + ".1"), 7u);

  // Now the size is at the limit, so any line goes beyond it: the file is renamed over the 7-byte
  // ".1" and a new one is created.
  log_event(*logger, "next", Json::object());
  EXPECT_EQ(fs::file_size(log + ".1"), kLogRotateBytes);
  auto fresh = lines(log);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"event\":\"next\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The file made after rotation goes through the exclusive create, so it gets 0600 as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LoggerTest, MissingDirectoryLosesLinesUntilItExists) {
  const std::string log = path("later/sidecar.log");
  auto logger = make_logger(log);
  EXPECT_EQ(*logger->fd.read(), -1);
  log_event(*logger, "lost", Json::object());
  EXPECT_FALSE(fs::exists(log));
  fs::create_directory(path("later"));
  // fd is still -1, so this log_event opens again and succeeds now that the directory exists.
  log_event(*logger, "kept", Json::object());
  auto got = lines(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"kept\""), std::string::npos);
}

TEST_F(LoggerTest, WithoutPathWritesNothing) {
  auto logger = make_logger(std::nullopt);
  log_event(*logger, "started", Json::object());
  EXPECT_EQ(*logger->fd.read(), -1);
  // Without a path log_event returns before any open, so not even an empty file appears.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeLines) {
  const std::string log = path("c.log");
  auto logger = make_logger(log);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda copies the shared_ptr, so each thread keeps the Logger alive.
    threads.emplace_back([logger, t] {
      for (int i = 0; i < kLines; ++i) {
        log_event(*logger, "e", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'a' + t)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines(log);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  // Lines of different threads may interleave, but each thread's own lines must come in order
  // 0..299 and each must parse whole, as one log_event writes its line under the lock.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : got) {
    auto v = parse_json(l);
    ASSERT_TRUE(v) << l;
    int t = (*v)["thread"].get<int>();
    EXPECT_EQ((*v)["i"].get<int>(), next[t]++);
  }
}

}  // namespace
}  // namespace p2p
