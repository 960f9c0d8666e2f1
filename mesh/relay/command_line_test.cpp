// lorquin-relay's command line and log lines.
#include "command_line.h"

#include <vector>

#include <gtest/gtest.h>

#include "program.h"

namespace relay_server {
namespace {

TEST(RelayCommandLine, ParsesOptionsAndRefusesBadOnes) {
  using A = CommandLine::Action;
  // Each case lists arguments without the program's path and the action they must produce.
  const struct {
    std::vector<const char*> args;
    A want;
  } kCases[] = {
      {{"--version"}, A::kVersion},
      {{"--cert", "c", "--help"}, A::kHelp},
      {{"--cert", "c", "--key", "k"}, A::kRun},
      {{"--cert", "c", "--key", "k", "--listen", "[::1]:8443", "--path", "/relay"}, A::kRun},
      {{}, A::kUsage},
      {{"--cert", "c"}, A::kUsage},
      {{"--cert", "c", "--key"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--listen", "localhost:1"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--listen", "1.2.3.4:70000"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--path", "relay"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--max-clients", "0"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--queue-bytes", "100"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--threads", "2x"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--frobnicate", "1"}, A::kUsage},
      {{"--cert", "c", "--key", "k", "--stun-port", "3478"}, A::kRun},
      {{"--cert", "c", "--key", "k", "--stun-port", "65536"}, A::kUsage},
  };
  // SCOPED_TRACE prints the failing case's arguments.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args).action, c.want);
  }
  // --key comes before --cert here, and --idle-timeout-ms takes milliseconds.
  const auto c = parse_command_line(std::vector<const char*>{
      "--key", "k", "--cert", "c", "--listen", "[::1]:8443", "--idle-timeout-ms", "1500"});
  // The brackets of the listen address are stripped before the address is parsed.
  EXPECT_EQ(c.settings.listen,
            asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443));
  EXPECT_EQ(c.settings.idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.settings.cert_file, "c");
  // No STUN responder unless --stun-port is given.
  EXPECT_FALSE(c.stun_port);
  // The STUN port may be the same number as the TCP listen port, which is the deployment case.
  EXPECT_EQ(parse_command_line(std::vector<const char*>{"--cert", "c", "--key", "k",
                                                        "--stun-port", "8443"})
                .stun_port,
            8443);
}

TEST(RelayLog, LinesAreCompactSortedJsonWithTimeAndEvent) {
  // Keys come out in byte order (event, id, reason, t), and format_log_line adds "t" as a number
  // and "event".
  EXPECT_EQ(format_log_line(12, "client.closed", {{"reason", "idle"}, {"id", "0a0b0c0d"}}),
            "{\"event\":\"client.closed\",\"id\":\"0a0b0c0d\",\"reason\":\"idle\",\"t\":12}\n");
  // Empty fields leave only the two keys it adds.
  EXPECT_EQ(format_log_line(1, "stopped", nlohmann::json::object()),
            "{\"event\":\"stopped\",\"t\":1}\n");
}

}  // namespace
}  // namespace relay_server
