// The built lorquin-relay as a process: its informational options, exit statuses on bad command
// lines and unusable files, its JSON log lines, serving an endpoint, and its stop on SIGTERM.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "relay_fixture.h"
#include "relay_process.h"

namespace mesh::testing {
namespace {

// Stdin is closed so the relay never waits on the test's input.
host::SpawnOptions relay_with(std::vector<std::string> args) {
  return {.program = host::built_program("lorquin-relay"), .args = std::move(args),
          .in = host::Stdio::kClosed};
}

// Both informational options must print their exact text on stdout, nothing on stderr, and exit 0.
TEST(RelayProgram, VersionAndHelpGoToStandardOutputAndExitZero) {
  struct Case {
    const char* arg;
    std::string_view out;
  };
  for (const Case c : {Case{"--version", ::relay_server::kVersionLine},
                       Case{"--help", ::relay_server::kUsageText}}) {
    SCOPED_TRACE(c.arg);
    host::Process p(relay_with({c.arg}));
    EXPECT_EQ(host::to_text(p.read_to_eof(host::Output::kStdout)), c.out);
    EXPECT_EQ(host::to_text(p.read_to_eof(host::Output::kStderr)), "");
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(::relay_server::kExitOk));
  }
}

// Command line errors exit 64; files that the TLS setup rejects exit 66.
TEST(RelayProgram, BadCommandLinesAndUnusableFilesExitWithTheirStatuses) {
  TestPki pki;
  const std::string missing = "/nonexistent/lorquin-relay-test.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, ::relay_server::kExitUsage},
      {"unknown option", {"--cert", pki.cert_file(), "--key", pki.key_file(), "--bogus", "1"},
       ::relay_server::kExitUsage},
      {"option without its value",
       {"--cert", pki.cert_file(), "--key"},
       ::relay_server::kExitUsage},
      {"bad listen address",
       {"--cert", pki.cert_file(), "--key", pki.key_file(), "--listen", "127.0.0.1"},
       ::relay_server::kExitUsage},
      {"missing key", {"--cert", pki.cert_file()}, ::relay_server::kExitUsage},
      {"certificate file missing", {"--cert", missing, "--key", pki.key_file(), "--listen",
                                    "127.0.0.1:0"},
       ::relay_server::kExitNoCertificate},
      {"key that is a certificate", {"--cert", pki.cert_file(), "--key", pki.cert_file(),
                                     "--listen", "127.0.0.1:0"},
       ::relay_server::kExitNoCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Process p(relay_with(c.args));
    const std::string err = host::to_text(p.read_to_eof(host::Output::kStderr));
    // Stderr is shown when the status is wrong, and every failure must have written something
    // there.
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(c.status)) << err;
    EXPECT_FALSE(err.empty());
  }

  // A port another relay listens on cannot be taken.
  RelayProcess first(pki);
  ASSERT_TRUE(first.ok());
  // The second relay is given the port the first is listening on, so its listener cannot be made:
  // it exits 71 and its last log line is "listen_failed".
  RelayProcess second(pki, first.port());
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.process().wait(), host::ExitStatus::exited(::relay_server::kExitNoListen));
  ASSERT_FALSE(second.lines().empty());
  EXPECT_EQ(second.lines().back().value("event", ""), "listen_failed");
}

// run_relay installs its signal handler before the "listening" line appears, so a signal right
// after it is handled and the process exits 0 instead of dying from the signal.
TEST(RelayProgram, StopSignalRightAfterTheListeningLineStopsCleanly) {
  TestPki pki;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    RelayProcess relay(pki);
    ASSERT_TRUE(relay.ok());
    relay.process().kill(signal);
    EXPECT_EQ(relay.process().wait(), host::ExitStatus::exited(::relay_server::kExitOk));
  }
}

// prlimit starts the relay with a soft limit of 100 and a hard limit of 400 descriptors; run_relay
// raises the soft limit to the hard one.
TEST(RelayProgram, RaisesTheDescriptorLimitAndKeepsTheClientLimitWithinIt) {
  TestPki pki;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint64_t min, max;  // of the client limit in the "listening" line
  };
  // Under a soft limit of 100 descriptors and a hard one of 400: the soft limit is raised, so
  // the client limit is above 100, and the default 10000 is lowered below 400.
  const std::vector<Case> cases = {
      {"default", {}, 101, 399},
      {"asked for fewer", {"--max-clients", "50"}, 50, 50},
      {"asked for more", {"--max-clients", "5000"}, 101, 399},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything after "--" is prlimit's command: the relay and its arguments.
    std::vector<std::string> args = {"--nofile=100:400", "--", host::built_program("lorquin-relay"),
                                     "--cert", pki.cert_file(), "--key", pki.key_file(),
                                     "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    host::Process p({.program = "/usr/bin/prlimit", .args = std::move(args),
                     .in = host::Stdio::kClosed, .out = host::Stdio::kClosed});
    // The "listening" line must be the first line on stderr.
    const auto line = p.read_line(host::Output::kStderr);
    ASSERT_TRUE(line);
    const auto listening = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(listening.is_object()) << *line;
    EXPECT_EQ(listening.value("event", ""), "listening") << *line;
    // A missing max_clients reads as 0, which fails every case's minimum.
    const auto max_clients = listening.value("max_clients", std::uint64_t{0});
    EXPECT_GE(max_clients, c.min) << *line;
    EXPECT_LE(max_clients, c.max) << *line;
    // SIGTERM then stops it with status 0.
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(::relay_server::kExitOk));
  }
}

class RelayProcessTest : public RelayTest {};

TEST_F(RelayProcessTest, ServesAnEndpointLogsJsonLinesAndStopsCleanlyOnSigterm) {
  RelayProcess relay(pki_);
  ASSERT_TRUE(relay.ok());
  // The endpoint is bound with this relay's URL as its only relay.
  Endpoint ep = bind_relayed({relay.url()});
  wait_home(ep, relay.url());
  const auto connected = relay.wait_event("client.connected");
  ASSERT_TRUE(connected);
  // The "client.connected" line names the client by the short hex form of its public key.
  EXPECT_EQ(connected->value("id", ""), ep.public_key().short_hex());

  // The relay must exit with status 0.
  EXPECT_EQ(relay.stop(), host::ExitStatus::exited(::relay_server::kExitOk));
  // Once the relay is gone, the endpoint has to notice that it has no relay.
  wait_no_relay(ep);
  // Everything it wrote is one JSON object a line, each with its time and event.
  while (relay.wait_event("")) {
  }
  ASSERT_TRUE(relay.process().at_eof(host::Output::kStderr));
  bool stopped = false;
  for (const auto& line : relay.lines()) {
    ASSERT_TRUE(line.is_object()) << line;
    // "t" is unsigned because format_log_line takes an unsigned count and stderr_log turns a
    // negative clock into 0.
    EXPECT_TRUE(line.contains("t") && line["t"].is_number_unsigned()) << line;
    EXPECT_TRUE(line.contains("event") && line["event"].is_string()) << line;
    // The final "stopped" line has to be among them.
    stopped = stopped || line["event"] == "stopped";
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace mesh::testing
