// End-to-end tests of the process shell of lorquin-p2p: command line, hello exchange, replies of
// the control dispatcher, bad input after the hello, the shutdown, and the standard descriptors.
// Each case spawns the built binary and talks to it over its pipes.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "endpoint_session.h"
#include "host.h"

namespace {

using host::ExitStatus;
using host::Frame;
using host::Output;
using host::Process;
using host::SpawnOptions;
using host::Stdio;
using nlohmann::json;
using p2p::e2e::log_lines;
using p2p::e2e::TempDir;

// The whole text the sidecar must print on standard error for any rejected command line, compared
// byte for byte with the trailing line feed, so a change to the sidecar's usage line has to be
// copied here.
constexpr char kUsage[] = "usage: lorquin-p2p [--loopback-only] [--log <file>] | --version\n";
// The single line `--version` must print on standard output, compared whole like the usage text.
constexpr char kVersion[] = "lorquin-p2p 0.1.0 protocol 2 meshkit 1.4.0\n";

// A path inside `dir`.
std::string file_in(const TempDir& dir, const std::string& name) { return dir.path() + "/" + name; }

// Only the "event" names of the log's entries.
std::vector<std::string> log_events(const std::string& path) {
  std::vector<std::string> events;
  // A missing file gives an empty list rather than a failure, so callers that expect no log at all
  // can compare against an empty vector.
  if (!std::filesystem::exists(path)) return events;
  // An entry without an "event" member becomes an empty string, keeping one element per log line
  // so both order and count still compare.
  for (const json& entry : log_lines(path)) events.push_back(entry.value("event", ""));
  return events;
}

// The options are taken by value and their program and arguments overwritten, so callers only fill
// in the stdio fields they care about.
Process start_sidecar(std::vector<std::string> args, SpawnOptions options = {}) {
  options.program = host::built_program("lorquin-p2p");
  options.args = std::move(args);
  return Process(std::move(options));
}

// Both parameters are JSON values rather than integers so a case can send text or another type;
// the defaults are the protocol and reader version the sidecar announces in its own hello.
json host_hello(json protocol = 2, json min_reader = 2) {
  return {{"type", "hello"}, {"protocol", protocol}, {"minReaderVersion", min_reader}};
}

// Reads the sidecar's hello and answers with a compatible one.
void greet(Process& sidecar) {
  // A failed ASSERT here returns from this helper only; the calling test keeps running and will
  // report follow-on failures.
  const Frame hello = sidecar.next_frame();
  ASSERT_EQ(hello.type(), "hello") << hello;
  ASSERT_FALSE(sidecar.send_control(host_hello()));
}

// The rest of the sidecar's output as control message texts, up to the end of its output.
std::vector<std::string> remaining_controls(Process& sidecar) {
  std::vector<std::string> texts;
  for (;;) {
    Frame f = sidecar.next_frame();
    // Any frame that is not a control message ends the loop; only end of output is expected, so a
    // stray data frame is flagged but the texts gathered so far are still returned.
    if (f.kind != Frame::Kind::kControl) {
      EXPECT_EQ(f.kind, Frame::Kind::kEof) << f;
      return texts;
    }
    // The bodies are kept as raw text, so comparisons depend on the sidecar's exact serialisation,
    // including the key order seen in the expected replies.
    texts.push_back(host::to_text(f.body));
  }
}

// ---- Command line -------------------------------------------------------------------------

struct Finished {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the sidecar with `args` and its input closed at once, to the end.
Finished run_with_closed_input(std::vector<std::string> args) {
  // Input is closed at once so a sidecar that would wait for the host's hello sees end of input
  // instead.
  Process p = start_sidecar(std::move(args));
  p.close_stdin();
  Finished f;
  // Standard output is read to its end before waiting, so a child that fills the pipe cannot stall
  // the wait.
  f.out = host::to_text(p.read_to_eof(Output::kStdout));
  f.err = p.stderr_text();
  // When no status is available the result becomes a status no case expects, so the comparison
  // fails instead of the test reading an empty optional.
  f.status = p.wait().value_or(ExitStatus::killed_by(0));
  return f;
}

TEST(CommandLine, BadArgumentsGetTheUsageTextAndStatus64) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  // The cases cover a missing, empty or relative value, a flag taken as the value of `--log`, an
  // option in the wrong case or in `=` form, arguments that are not valid text, and a stray
  // argument after an otherwise valid line.
  const std::vector<std::vector<std::string>> kCases = {
      {"--log"},
      {"--log", ""},
      {"--log", "relative.log"},
      {"--log", "--version"},  // the value, which is not absolute
      {"--bogus", "--version"},
      {""},
      {"-h"},
      {"--help"},
      {"--log=/tmp/x.log"},
      {"--LOG", log},
      {"--loopback-only", "\xff"},
      {"\xc3\x28", "--version"},
      {"--log", log, "--bogus"},  // the log file is not touched either
      {"--log", log, "--log"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Finished f = run_with_closed_input(args);
    EXPECT_EQ(f.status, ExitStatus::exited(64));
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, kUsage);
    // The same log path serves every case, so it must never be created; this shows arguments are
    // rejected before any log file is opened.
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST(CommandLine, VersionPrintsTheVersionLineAndStopsReading) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  // `--version` succeeds whether it comes first or after valid options, and nothing after it is
  // checked, not even a `--log` without a value.
  const std::vector<std::vector<std::string>> kCases = {
      {"--version"},
      {"--version", "--bogus", "\xff"},
      {"--version", "--log"},
      {"--loopback-only", "--version"},
      {"--log", log, "--version"},  // the log file is not created
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Finished f = run_with_closed_input(args);
    EXPECT_EQ(f.status, ExitStatus::exited(0));
    EXPECT_EQ(f.out, kVersion);
    EXPECT_EQ(f.err, "");
    // The last case gives a valid log path before `--version`, so this shows the version is
    // printed before the log file is opened.
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST(CommandLine, SettingsReachTheHelloAndTheLog) {
  const struct {
    std::vector<std::string> args;  // "{first}", "{second}" and "{bytes}" name log files
    bool loopback;
    std::string log;  // the file that gets the entries; "" for none
  } kCases[] = {
      {{}, false, ""},
      {{"--loopback-only", "--loopback-only"}, true, ""},
      {{"--log", "{first}", "--log", "{second}"}, false, "{second}"},
      {{"--log", "{bytes}", "--loopback-only"}, true, "{bytes}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"{first}", file_in(dir, "first.log")},
        {"{second}", file_in(dir, "second.log")},
        {"{bytes}", file_in(dir, "\xff\xfe.log")},  // not UTF-8
    };
    // Placeholders become paths inside this case's own directory; every other argument passes
    // through unchanged.
    const auto path_of = [&](const std::string& arg) {
      for (const auto& [name, path] : files) {
        if (arg == name) return path;
      }
      return arg;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(path_of(arg));

    Process p = start_sidecar(args);
    const Frame hello = p.next_frame();
    ASSERT_EQ(hello.type(), "hello") << hello;
    EXPECT_EQ(hello.control["loopbackOnly"], c.loopback);
    // Closing input without answering the hello ends the sidecar with status 2, so each case sees
    // its log through the no-hello path.
    p.close_stdin();
    EXPECT_EQ(p.wait(), ExitStatus::exited(2));
    EXPECT_EQ(p.stderr_text(), "");
    // All three candidate files are checked, so the log has to land in exactly the chosen file and
    // nowhere else.
    for (const auto& [name, path] : files) {
      if (name == c.log) {
        EXPECT_EQ(log_events(path), (std::vector<std::string>{"no_hello", "exited"})) << name;
      } else {
        EXPECT_FALSE(std::filesystem::exists(path)) << name;
      }
    }
  }
}

// ---- Hello exchange -----------------------------------------------------------------------

TEST(HelloExchange, SidecarHelloComesFirstAndDescribesIt) {
  Process p = start_sidecar({});
  const Frame hello = p.next_frame();
  ASSERT_TRUE(hello.is_control()) << hello;
  // The pid is taken from the spawned process, tying the hello to the child that actually sent it.
  json want = {{"type", "hello"},       {"protocol", 2},        {"minReaderVersion", 2},
               {"name", "lorquin-p2p"}, {"version", "0.1.0"},   {"meshkit", "1.4.0"},
               {"loopbackOnly", false}, {"localNetwork", true}, {"testRoot", false},
               {"pid", p.pid()}};
  EXPECT_EQ(hello.control, want);
  // JSON equality compares numbers by value across integer kinds, so this extra check pins the pid
  // to an unsigned number.
  EXPECT_TRUE(hello.control["pid"].is_number_unsigned());
}

// In these cases, anything but a control object whose type is exactly "hello" ends with status 2
// and no reply; a hello with integer protocol 2 or 3 and reader version 2 starts the sidecar; any
// other hello gets one protocol_mismatch error and status 3.
TEST(HelloExchange, FirstFrameDecidesTheOutcome) {
  const struct {
    const char* name;
    host::Bytes first;  // sent after the sidecar's hello, then the input is closed
    int status;
    std::vector<std::string> replies;
    std::vector<std::string> events;
  } kCases[] = {
      {"end of input", {}, 2, {}, {"no_hello", "exited"}},
      {"data frame", host::encode_data(1, "x"), 2, {}, {"no_hello", "exited"}},
      {"status command", host::encode_control({{"type", "status"}}), 2, {}, {"no_hello", "exited"}},
      {"no type",
       host::encode_control({{"protocol", 2}, {"minReaderVersion", 2}}),
       2,
       {},
       {"no_hello", "exited"}},
      {"type not text",
       host::encode_control({{"type", 1}, {"protocol", 2}}),
       2,
       {},
       {"no_hello", "exited"}},
      {"type in other case",
       host::encode_control({{"type", "Hello"}, {"protocol", 2}}),
       2,
       {},
       {"no_hello", "exited"}},
      {"unknown frame type", host::frame_header(0, 7), 2, {}, {"no_hello", "exited"}},
      {"truncated header", {0, 0, 0}, 2, {}, {"no_hello", "exited"}},
      {"not an object", host::encode_control_body("[\"hello\"]"), 2, {}, {"no_hello", "exited"}},
      {"compatible", host::encode_control(host_hello()), 0, {}, {"started", "exited"}},
      {"newer host", host::encode_control(host_hello(3, 2)), 0, {}, {"started", "exited"}},
      {"host needs a newer reader",
       host::encode_control(host_hello(2, 3)),
       3,
       {R"({"about":"hello","code":"protocol_mismatch","type":"error"})"},
       {"protocol_mismatch", "exited"}},
      {"older host",
       host::encode_control(host_hello(1, 1)),
       3,
       {R"({"about":"hello","code":"protocol_mismatch","type":"error"})"},
       {"protocol_mismatch", "exited"}},
      {"protocol 2.0",
       host::encode_control_body(R"({"type":"hello","protocol":2.0,"minReaderVersion":2})"),
       3,
       {R"({"about":"hello","code":"protocol_mismatch","type":"error"})"},
       {"protocol_mismatch", "exited"}},
      {"protocol as text",
       host::encode_control(host_hello("2", 2)),
       3,
       {R"({"about":"hello","code":"protocol_mismatch","type":"error"})"},
       {"protocol_mismatch", "exited"}},
      {"no minReaderVersion",
       host::encode_control({{"type", "hello"}, {"protocol", 2}}),
       3,
       {R"({"about":"hello","code":"protocol_mismatch","type":"error"})"},
       {"protocol_mismatch", "exited"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = file_in(dir, "p2p.log");
    Process p = start_sidecar({"--log", log});
    ASSERT_EQ(p.next_frame().type(), "hello");
    // The first frame is written whole and input closed right after, so the truncated cases end
    // with end of input in the middle of a frame.
    ASSERT_FALSE(p.write_stdin(c.first));
    p.close_stdin();
    EXPECT_EQ(remaining_controls(p), c.replies);
    EXPECT_EQ(p.wait(), ExitStatus::exited(c.status));
    const std::vector<json> entries = log_lines(log);
    std::vector<std::string> events;
    for (const json& e : entries) events.push_back(e.value("event", ""));
    EXPECT_EQ(events, c.events);
    // This assertion must come before `back()`, which would be undefined on an empty vector.
    ASSERT_FALSE(entries.empty());
    // The timestamp is copied from the entry itself, so the comparison pins the exit code and that
    // no other members exist, whatever the time.
    EXPECT_EQ(entries.back(),
              (json{{"event", "exited"}, {"code", c.status}, {"t", entries.back()["t"]}}));
  }
}

TEST(HelloExchange, SilentHostGetsNoHelloAfterTenSeconds) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  Process p = start_sidecar({"--log", log});
  ASSERT_EQ(p.next_frame().type(), "hello");
  // The input stays open: only the sidecar's own deadline can end this.
  EXPECT_EQ(p.wait(), ExitStatus::exited(2));
  // After the exit, standard output holds nothing beyond the hello.
  EXPECT_EQ(p.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(log_events(log), (std::vector<std::string>{"no_hello", "exited"}));
}

// ---- Control dispatch ---------------------------------------------------------------------

TEST(ControlDispatch, AnswersUnknownTypesInArrivalOrder) {
  Process p = start_sidecar({});
  greet(p);
  // Each entry shows one rule: a type that is not text or is missing gives an empty "about", case
  // matters, a hello after the first is unknown, and members other than the type are not echoed
  // back.
  const json kCommands[] = {
      {{"type", 42}},       json::object(),
      {{"type", "Status"}},
      host_hello(),  // a second hello is an ordinary command
      {{"type", ""}},       {{"type", "conn.closed"}, {"secretKey", "AAAA"}},
  };
  for (const json& command : kCommands) {
    ASSERT_FALSE(p.send_control(command));
    // Data for a stream that was never opened is dropped without a word.
    ASSERT_FALSE(p.write_stdin(host::encode_data(5, "dropped")));
  }
  p.close_stdin();
  EXPECT_EQ(remaining_controls(p),
            (std::vector<std::string>{
                R"({"about":"","code":"unknown_type","type":"error"})",
                R"({"about":"","code":"unknown_type","type":"error"})",
                R"({"about":"Status","code":"unknown_type","type":"error"})",
                R"({"about":"hello","code":"unknown_type","type":"error"})",
                R"({"about":"","code":"unknown_type","type":"error"})",
                R"({"about":"conn.closed","code":"unknown_type","type":"error"})",
            }));
  EXPECT_EQ(p.wait(), ExitStatus::exited(0));
}

// ---- Bad input after the hello ------------------------------------------------------------

TEST(MainLoop, BadFrameAfterTheHelloEndsWithStatus2) {
  // The NUL case builds its string with an explicit length so the embedded NUL and the bytes after
  // it reach the frame; the pointer constructor would stop at the NUL.
  const struct {
    const char* name;
    host::Bytes bytes;  // then the input is closed
  } kCases[] = {
      {"unknown frame type", host::frame_header(0, 2)},
      {"control frame too large", host::frame_header(65537, 0)},
      {"data frame too short", host::frame_header(3, 1)},
      {"data frame too long", host::frame_header(65537, 1)},
      {"not JSON", host::encode_control_body("{} x")},
      {"NUL and junk after the object",
       host::encode_control_body(std::string("{\"type\":\"status\",\"id\":1}\0junk", 29))},
      {"empty control body", host::encode_control_body("")},
      {"not an object", host::encode_control_body("[1]")},
      {"truncated header", {0, 0}},
      {"early eof", host::frame_header(10, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = file_in(dir, "p2p.log");
    Process p = start_sidecar({"--log", log});
    greet(p);
    // A command ahead of the bad frame is still answered.
    ASSERT_FALSE(p.send_control({{"type", "ping"}}));
    ASSERT_FALSE(p.write_stdin(c.bytes));
    p.close_stdin();
    EXPECT_EQ(remaining_controls(p),
              std::vector<std::string>{R"({"about":"ping","code":"unknown_type","type":"error"})"});
    EXPECT_EQ(p.wait(), ExitStatus::exited(2));
    EXPECT_EQ(log_events(log), (std::vector<std::string>{"started", "bad_input", "exited"}));
    // The final "exited" entry carries the same status the process ends with.
    EXPECT_EQ(log_lines(log).back()["code"], 2);
  }
}

// ---- Shutdown -----------------------------------------------------------------------------

TEST(Shutdown, EndOfInputAfterTheHelloExitsWithStatus0) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  Process p = start_sidecar({"--log", log, "--loopback-only"});
  greet(p);
  p.close_stdin();
  EXPECT_EQ(p.wait(), ExitStatus::exited(0));
  EXPECT_EQ(p.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(p.stderr_text(), "");
  const std::vector<json> entries = log_lines(log);
  // Exactly two entries: the start with its loopback setting and the exit with its code, nothing
  // else.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (json{{"event", "started"}, {"loopbackOnly", true}, {"t", entries[0]["t"]}}));
  EXPECT_EQ(entries[1], (json{{"event", "exited"}, {"code", 0}, {"t", entries[1]["t"]}}));
  // "exited" waits for the writer, which lives on after the hello.
  EXPECT_GE(entries[1]["t"].get<uint64_t>(), entries[0]["t"].get<uint64_t>());
}

// A log path naming a FIFO that nobody reads is no log: the sidecar neither waits for a reader
// before its hello nor misses the end of its input.
TEST(Shutdown, LogFifoWithoutReaderNeitherDelaysTheHelloNorTheEnd) {
  TempDir dir;
  const std::string fifo = file_in(dir, "p2p.fifo");
  // The FIFO is made but no process ever opens it for reading, so the test passes only if the
  // sidecar's hello and exit never wait on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process p = start_sidecar({"--log", fifo});
  greet(p);
  p.close_stdin();
  EXPECT_EQ(p.wait(), ExitStatus::exited(0));
  EXPECT_EQ(p.next_frame().kind, Frame::Kind::kEof);
  EXPECT_EQ(p.stderr_text(), "");
}

TEST(Shutdown, ClosesOpenEndpointsQuietly) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  Process p = start_sidecar({"--log", log, "--loopback-only"});
  greet(p);
  for (const char* name : {"a", "b"}) {
    // Each endpoint is opened with a fresh secret and waited on until ready before the next one,
    // so both are open when input closes.
    ASSERT_FALSE(p.send_control(p2p::e2e::open_request(name, p2p::e2e::new_secret().text)));
    const std::optional<json> ready = p.wait_for_type("endpoint.ready");
    ASSERT_TRUE(ready) << name;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait(), ExitStatus::exited(0));
  // The shutdown's endpoint closes are neither reported nor logged.
  EXPECT_EQ(remaining_controls(p), std::vector<std::string>{});
  // One "endpoint.ready" entry per opened endpoint and nothing for the closes that the shutdown
  // performs.
  EXPECT_EQ(log_events(log),
            (std::vector<std::string>{"started", "endpoint.ready", "endpoint.ready", "exited"}));
}

// ---- Standard descriptors and signals -----------------------------------------------------

TEST(StandardStreams, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  TempDir dir;
  const std::string log = file_in(dir, "p2p.log");
  // Were descriptor 1 left closed, the log file would get it and the hello would land in it.
  Process p = start_sidecar({"--log", log}, {.out = Stdio::kClosed, .err = Stdio::kClosed});
  p.close_stdin();
  EXPECT_EQ(p.wait(), ExitStatus::exited(2));
  EXPECT_EQ(log_events(log), (std::vector<std::string>{"no_hello", "exited"}));

  // Even with standard output closed, printing the version must not make the process fail.
  Process version = start_sidecar({"--version"}, {.out = Stdio::kClosed});
  EXPECT_EQ(version.wait(), ExitStatus::exited(0));
}

TEST(StandardStreams, HostClosingItsEndOfTheOutputDoesNotKillTheSidecar) {
  Process p = start_sidecar({});
  greet(p);
  // The host's read end of the sidecar's output is closed, so every later write by the sidecar
  // fails.
  p.close_output(Output::kStdout);
  // The reply to this command meets a closed pipe.
  ASSERT_FALSE(p.send_control({{"type", "ping"}}));
  // A second command makes the sidecar keep working after its first failed write.
  ASSERT_FALSE(p.send_control({{"type", "ping"}}));
  p.close_stdin();
  // The default action of SIGPIPE would end the process by signal; a normal exit with status 0
  // shows a failed write does not end it.
  EXPECT_EQ(p.wait(), ExitStatus::exited(0));
}

}  // namespace
