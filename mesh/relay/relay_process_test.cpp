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

host::SpawnOptions relay_with(std::vector<std::string> args) {
  return {.program = host::built_program("lorquin-relay"), .args = std::move(args),
          .in = host::Stdio::kClosed};
}

TEST(RelayProgram, VersionAndHelpGoToStandardOutputAndExitZero) {
  struct Case {
    const char* arg;
    std::string_view out;
  };
  for (const Case c : {Case{"--version", ::relay::kVersionLine},
                       Case{"--help", ::relay::kUsageText}}) {
    SCOPED_TRACE(c.arg);
    host::Process p(relay_with({c.arg}));
    EXPECT_EQ(host::to_text(p.read_to_eof(host::Output::kStdout)), c.out);
    EXPECT_EQ(host::to_text(p.read_to_eof(host::Output::kStderr)), "");
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(::relay::kExitOk));
  }
}

TEST(RelayProgram, BadCommandLinesAndUnusableFilesExitWithTheirStatuses) {
  TestPki pki;
  const std::string missing = "/nonexistent/lorquin-relay-test.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, ::relay::kExitUsage},
      {"unknown option", {"--cert", pki.cert_file(), "--key", pki.key_file(), "--bogus", "1"},
       ::relay::kExitUsage},
      {"option without its value", {"--cert", pki.cert_file(), "--key"}, ::relay::kExitUsage},
      {"bad listen address",
       {"--cert", pki.cert_file(), "--key", pki.key_file(), "--listen", "127.0.0.1"},
       ::relay::kExitUsage},
      {"missing key", {"--cert", pki.cert_file()}, ::relay::kExitUsage},
      {"certificate file missing", {"--cert", missing, "--key", pki.key_file(), "--listen",
                                    "127.0.0.1:0"},
       ::relay::kExitNoCertificate},
      {"key that is a certificate", {"--cert", pki.cert_file(), "--key", pki.cert_file(),
                                     "--listen", "127.0.0.1:0"},
       ::relay::kExitNoCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Process p(relay_with(c.args));
    const std::string err = host::to_text(p.read_to_eof(host::Output::kStderr));
    EXPECT_EQ(p.wait(), host::ExitStatus::exited(c.status)) << err;
    EXPECT_FALSE(err.empty());
  }

  // A port another relay listens on cannot be taken.
  RelayProcess first(pki);
  ASSERT_TRUE(first.ok());
  RelayProcess second(pki, first.port());
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.process().wait(), host::ExitStatus::exited(::relay::kExitNoListen));
  ASSERT_FALSE(second.lines().empty());
  EXPECT_EQ(second.lines().back().value("event", ""), "listen_failed");
}

TEST(RelayProgram, StopSignalRightAfterTheListeningLineStopsCleanly) {
  TestPki pki;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    RelayProcess relay(pki);
    ASSERT_TRUE(relay.ok());
    relay.process().kill(signal);
    EXPECT_EQ(relay.process().wait(), host::ExitStatus::exited(::relay::kExitOk));
  }
}

class RelayProcessTest : public RelayTest {};

TEST_F(RelayProcessTest, ServesAnEndpointLogsJsonLinesAndStopsCleanlyOnSigterm) {
  RelayProcess relay(pki_);
  ASSERT_TRUE(relay.ok());
  Endpoint ep = bind_relayed({relay.url()});
  wait_home(ep, relay.url());
  const auto connected = relay.wait_event("client.connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value("id", ""), ep.public_key().short_hex());

  EXPECT_EQ(relay.stop(), host::ExitStatus::exited(::relay::kExitOk));
  wait_no_relay(ep);
  // Everything it wrote is one JSON object a line, each with its time and event.
  while (relay.wait_event("")) {
  }
  ASSERT_TRUE(relay.process().at_eof(host::Output::kStderr));
  bool stopped = false;
  for (const auto& line : relay.lines()) {
    ASSERT_TRUE(line.is_object()) << line;
    EXPECT_TRUE(line.contains("t") && line["t"].is_number_unsigned()) << line;
    EXPECT_TRUE(line.contains("event") && line["event"].is_string()) << line;
    stopped = stopped || line["event"] == "stopped";
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace mesh::testing
