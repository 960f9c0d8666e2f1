// The built lorquin-graph as the host starts it: command line, exit statuses, the standard error
// line, descriptors 3 and 4, and a query session over pipes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "graph_child.h"
#include "reference.h"

namespace graph_test {
namespace {

// The exact standard output expected from --version.
const std::string kVersion = "lorquin-graph 0.1.0 protocol 1\n";

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Owns the two memory-file descriptors for the duration of a test and closes both at scope end;
// the child gets its own copies of them.
struct Files {
  int input;
  int output;
  ~Files() {
    close(input);
    close(output);
  }
};

// output_before is the output file's content before the run, so a test can see which bytes the
// program overwrote and which it left.
Files files(const std::vector<uint8_t>& input, const std::vector<uint8_t>& output_before) {
  return {memory_file(input), memory_file(output_before)};
}

// --version answers with the version line and exit 0 whatever arguments follow it.
TEST(GraphProcess, VersionLineIgnoresFurtherArguments) {
  for (auto args : {std::vector<std::string>{"--version"},
                    std::vector<std::string>{"--version", "--stdio", "x"}}) {
    host::Process child = start_graph({.args = args});
    EXPECT_EQ(as_text(child.read_to_eof(host::Output::kStdout)), kVersion);
    EXPECT_EQ(child.stderr_text(), "");
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
  }
}

// Missing arguments, near-misses of the two accepted flags, an empty string, and a valid flag
// placed second each give exit 1, no standard output and only the protocol line on standard error.
TEST(GraphProcess, BadCommandLineIsTheProtocolError) {
  for (auto args : {std::vector<std::string>{},
                    {"--Stdio"},
                    {"-stdio"},
                    {"--stdio=1"},
                    {"--versio"},
                    {"--version "},
                    {""},
                    {"x", "--stdio"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    host::Process child = start_graph({.args = args});
    EXPECT_EQ(child.read_to_eof(host::Output::kStdout), std::vector<uint8_t>{});
    EXPECT_EQ(child.stderr_text(), kProtocolLine);
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(1));
  }
}

// Writing the version line to a closed descriptor 1 would fail, so exit 0 here shows the standard
// descriptors were usable.
TEST(GraphProcess, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // Writing the version line to a closed descriptor 1 would fail.
  host::Process child = start_graph({.args = {"--version"}, .close_standard = true});
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
}

// The output file starts 10 bytes longer than the expected output, filled with 0x5A, to show the
// program overwrites from the start without truncating; the extra argument after --stdio is
// accepted.
TEST(GraphProcess, PreparesFileThenServesQueriesUntilInputEnds) {
  std::mt19937 rng(test_seed());
  const std::vector<Record> records = random_records(rng, 20);
  const Prepared want = reference_prepare(records);
  std::vector<uint8_t> before(output_file(want).size() + 10, 0x5A);
  const Files f = files(input_file(records), before);
  host::Process child =
      start_graph({.args = {"--stdio", "extra"}, .fd3 = f.input, .fd4 = f.output});

  // The ready frame's payload holds 1, the vector count 20 and 256, 12 bytes after a 12-byte
  // header, hence the 24 bytes read below.
  std::vector<uint8_t> ready;
  put_u32(ready, 1);
  put_u32(ready, 20);
  put_u32(ready, 256);
  EXPECT_EQ(child.read(host::Output::kStdout, 24), frame(0, 0, ready));
  // The file is complete before the ready frame; the bytes after it stay.
  std::vector<uint8_t> expected = output_file(want);
  expected.insert(expected.end(), 10, 0x5A);
  EXPECT_EQ(file_content(f.output), expected);

  // Index 3 appears twice to show selections may repeat; the configure reply is an empty frame of
  // kind 1 echoing id 0.
  const std::vector<uint32_t> selection = {3, 19, 0, 3, 7};
  ASSERT_FALSE(child.write_stdin(frame(1, 0, configure_payload(64, 0.0, selection))));
  EXPECT_EQ(child.read(host::Output::kStdout, 12), frame(1, 0, {}));
  // Ids 0 and the largest u32 both come back unchanged in the query replies, each checked against
  // the reference query at position 3.
  for (uint32_t id : {0u, 4294967295u}) {
    ASSERT_FALSE(child.write_stdin(frame(2, id, query_payload(3))));
    const std::vector<uint8_t> reply =
        reply_bytes(reference_query(want.rows, selection, 64, 0.0, 3));
    EXPECT_EQ(child.read(host::Output::kStdout, 12 + reply.size()), frame(2, id, reply));
  }
  // Closing standard input ends the session: no further output, nothing on standard error, exit 0.
  child.close_stdin();
  EXPECT_EQ(child.read_to_eof(host::Output::kStdout), std::vector<uint8_t>{});
  EXPECT_EQ(child.stderr_text(), "");
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
}

// The output descriptor is shared by every case, so any case that wrote to it would change "old"
// for itself and the cases after.
TEST(GraphProcess, PhaseOneFailuresEndWithTheirLineAndNoOutput) {
  std::mt19937 rng(test_seed());
  const std::vector<uint8_t> good = input_file(random_records(rng, 2));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // Every write to /dev/full fails with ENOSPC, giving the StorageFull case below.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int input = memory_file(good);
  // Only the four magic bytes: the magic is checked before anything more is read, so the result is
  // a protocol error, not an end of input.
  const int bad_magic = memory_file({'L', 'G', 'V', '2'});
  // A count of 0 is below the smallest allowed count, 1.
  const int no_vectors = memory_file(input_file_with_count({}, 0));
  std::vector<Record> nan_scale = random_records(rng, 1);
  nan_scale[0].scale = std::numeric_limits<float>::quiet_NaN();
  const int bad_scale = memory_file(input_file(nan_scale));
  std::vector<uint8_t> longer = good;
  longer.push_back(7);
  const int trailing = memory_file(longer);
  // Dropping the last byte of the last record makes the input end inside a record.
  const int short_input = memory_file(std::vector<uint8_t>(good.begin(), good.end() - 1));
  const int output = memory_file({'o', 'l', 'd'});
  const struct {
    const char* name;
    std::optional<int> fd3, fd4;
    std::string want;
  } kCases[] = {
      {"descriptor 3 not open", std::nullopt, output,
       "Error: Os { code: 9, kind: Other, message: \"Bad file descriptor\" }\n"},
      {"descriptor 4 not open", input, std::nullopt,
       "Error: Os { code: 9, kind: Other, message: \"Bad file descriptor\" }\n"},
      {"pipe as input", pipe_fds[0], output,
       "Error: Os { code: 29, kind: NotSeekable, message: \"Illegal seek\" }\n"},
      {"bad magic", bad_magic, output, kProtocolLine},
      {"vector count 0", no_vectors, output, kProtocolLine},
      {"scale NaN", bad_scale, output, kProtocolLine},
      {"byte after the last record", trailing, output, kProtocolLine},
      {"input cut short", short_input, output, kEofLine},
      {"output device full", input, full,
       "Error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host::Process child = start_graph({.args = {"--stdio"}, .fd3 = c.fd3, .fd4 = c.fd4});
    EXPECT_EQ(child.read_to_eof(host::Output::kStdout), std::vector<uint8_t>{});
    EXPECT_EQ(child.stderr_text(), c.want);
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(1));
    EXPECT_EQ(as_text(file_content(output)), "old");
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], full, input, bad_magic, no_vectors, bad_scale, trailing,
                 short_input, output}) {
    close(fd);
  }
}

// Each case first sends a good configure with id 5, then the bad request; standard output must be
// exactly the 24-byte ready frame plus that 12-byte reply, then exit 1.
TEST(GraphProcess, RequestFailuresEndAfterEarlierReplies) {
  std::mt19937 rng(test_seed());
  const std::vector<uint8_t> input = input_file(random_records(rng, 3));
  const struct {
    const char* name;
    std::vector<uint8_t> request;
    std::string want;
  } kCases[] = {
      {"end inside a frame", {1, 0}, kEofLine},
      {"end inside a payload", {4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, kEofLine},
      {"payload over the limit", {0x91, 0x1A, 0x06, 0x00}, kProtocolLine},  // 400017
      {"kind 0 from the host", frame(0, 1, {}), kProtocolLine},
      {"kind 3", frame(3, 1, query_payload(0)), kProtocolLine},
      {"query of 3 bytes", frame(2, 1, {0, 0, 0}), kProtocolLine},
      {"k 65", frame(1, 1, configure_payload(65, 0.0, {0})), kProtocolLine},
      {"threshold NaN",
       frame(1, 1, configure_payload(1, std::numeric_limits<double>::quiet_NaN(), {0})),
       kProtocolLine},
      {"index not below n", frame(1, 1, configure_payload(1, 0.0, {3})), kProtocolLine},
      {"position past the selection", frame(2, 1, query_payload(2)), kProtocolLine},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Files f = files(input, {});
    host::Process child = start_graph({.args = {"--stdio"}, .fd3 = f.input, .fd4 = f.output});
    ASSERT_FALSE(child.write_stdin(frame(1, 5, configure_payload(2, 0.5, {0, 1}))));
    ASSERT_FALSE(child.write_stdin(c.request));
    child.close_stdin();
    const std::vector<uint8_t> out = child.read_to_eof(host::Output::kStdout);
    ASSERT_EQ(out.size(), 24u + 12u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 24, out.end()), frame(1, 5, {}));
    EXPECT_EQ(child.stderr_text(), c.want);
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(1));
  }
}

// The header alone claims 100000 vectors and no record follows; the expected ENOMEM rather than an
// end of input shows the table is allocated before any record is read.
TEST(GraphProcess, TooLittleMemoryForTheTableIsTheSystemError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  // 100,000 vectors need 100 MB for the table; the limit leaves far less.
  std::vector<uint8_t> input;
  // 100000 × 256 × 4 bytes is about 102 MB, while the 60000 KiB limit leaves about 61 MB for the
  // whole process.
  for (uint32_t v : {0x3156474Cu, 1u, 100000u, 256u}) put_u32(input, v);
  const Files f = files(input, {});
  host::Process child = start_graph(
      {.args = {"--stdio"}, .fd3 = f.input, .fd4 = f.output, .address_space_kib = 60000});
  EXPECT_EQ(child.read_to_eof(host::Output::kStdout), std::vector<uint8_t>{});
  EXPECT_EQ(child.stderr_text(),
            "Error: Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" }\n");
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(1));
}

// The pipe's write end is passed as descriptor 1; the parent's copy is closed after the start, so
// its reading end is already gone when the program writes.
TEST(GraphProcess, ClosedStandardOutputIsABrokenPipe) {
  std::mt19937 rng(test_seed());
  const Files f = files(input_file(random_records(rng, 2)), {});
  // Standard output is a pipe whose reading end is closed before the program starts, so the
  // ready frame cannot be written (closing it after the start would race the program's write).
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  host::Process child = start_graph(
      {.args = {"--stdio"}, .fd3 = f.input, .fd4 = f.output, .stdout_fd = out[1]});
  ::close(out[1]);
  EXPECT_EQ(child.stderr_text(),
            "Error: Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }\n");
  EXPECT_EQ(child.wait(), host::ExitStatus::exited(1));
}

// Standard output's pipe grows to hold a whole largest reply and never shrinks; a reply far
// larger than the output buffer arrives whole and exact.
TEST(GraphProcess, LargeRepliesThroughAnEnlargedPipe) {
  constexpr int kDefault = 64 * 1024;
  constexpr int kEnlarged = 1024 * 1024;
  struct Case {
    int before;
    int after;
  };
  // A 64 KiB pipe must grow to 1 MiB; a 2 MiB pipe, already larger, must keep its size.
  for (const Case c : {Case{kDefault, kEnlarged}, Case{2 * kEnlarged, 2 * kEnlarged}}) {
    SCOPED_TRACE(c.before);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (::fcntl(out[0], F_SETPIPE_SZ, c.before) < 0) {
      // Above the system's pipe size limit without the privilege to pass it.
      std::printf("pipe of %d bytes skipped: %s\n", c.before, std::strerror(errno));
      ::close(out[0]);
      ::close(out[1]);
      continue;
    }
    std::mt19937 rng(test_seed());
    const std::vector<Record> records = random_records(rng, 20);
    const Prepared want = reference_prepare(records);
    const Files f = files(input_file(records), {});
    host::Process child = start_graph(
        {.args = {"--stdio"}, .fd3 = f.input, .fd4 = f.output, .stdout_fd = out[1]});
    ::close(out[1]);
    const auto read_exact = [&](size_t n) {
      std::vector<uint8_t> bytes(n);
      for (size_t done = 0; done < n;) {
        const ssize_t got = ::read(out[0], bytes.data() + done, n - done);
        if (got <= 0) return std::vector<uint8_t>(bytes.begin(), bytes.begin() + done);
        done += static_cast<size_t>(got);
      }
      return bytes;
    };
    // The pipe size is read only after the ready frame arrives, by which time the program has
    // already resized the pipe.
    EXPECT_EQ(read_exact(24).size(), 24u);  // ready: the pipe has its size by now
    EXPECT_EQ(::fcntl(out[0], F_GETPIPE_SZ), c.after);

    // The most positions a configure can carry; indices repeat.
    std::vector<uint32_t> selection((400016 - 12) / 4);
    for (uint32_t& index : selection) index = rng() % 20;
    ASSERT_FALSE(child.write_stdin(frame(1, 7, configure_payload(64, -1.0, selection))));
    EXPECT_EQ(read_exact(12), frame(1, 7, {}));
    // Position 100000 is the last of the 100001 positions, with indices drawn from the 20 vectors.
    ASSERT_FALSE(child.write_stdin(frame(2, 8, query_payload(100000))));
    const std::vector<uint8_t> reply =
        reply_bytes(reference_query(want.rows, selection, 64, -1.0, 100000));
    EXPECT_EQ(read_exact(12 + reply.size()), frame(2, 8, reply));
    child.close_stdin();
    EXPECT_EQ(child.wait(), host::ExitStatus::exited(0));
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace graph_test
