// The built lorquin-relay run as a child process on 127.0.0.1 (or on an address of a network
// namespace, run there) with the certificate of a test CA, for tests of the program itself and of
// sidecars that reach each other through it. Its JSON log lines are read from its standard error;
// the port it listens on comes from its "listening" line. One thread at a time.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "test_pki.h"

namespace mesh::testing {

class RelayProcess {
 public:
  // Starts the relay on `ip`:`port` (port 0: one the system chooses), in network namespace
  // `netns` when one is named (the certificate must hold `ip`), and waits for its "listening"
  // line. `ok()` is false when none came; the lines read are in `lines()`.
  explicit RelayProcess(const TestPki& pki, std::uint16_t port = 0,
                        std::vector<std::string> extra_args = {},
                        const std::string& ip = "127.0.0.1", const std::string& netns = "")
      : process_(spawn(pki, ip, port, std::move(extra_args), netns)), ip_(ip) {
    const auto listening = wait_event("listening");
    if (!listening) return;
    const std::string addr = listening->value("addr", "");
    const auto colon = addr.rfind(':');
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
  }

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The relay URL as the endpoints' settings serialise it.
  std::string url() const { return "https://" + ip_ + ":" + std::to_string(port_) + "/"; }
  host::Process& process() { return process_; }
  const std::vector<nlohmann::json>& lines() const { return lines_; }

  // The next log line whose "event" is `event` (earlier lines are kept in lines()); none when
  // standard error ends or the deadline passes first.
  std::optional<nlohmann::json> wait_event(const std::string& event,
                                           host::Deadline deadline = host::after(host::kGenerous)) {
    for (;;) {
      auto line = process_.read_line(host::Output::kStderr, deadline);
      if (!line) return std::nullopt;
      auto parsed = nlohmann::json::parse(*line, nullptr, false);
      lines_.push_back(parsed);
      if (parsed.is_object() && parsed.value("event", "") == event) return parsed;
    }
  }

  // Stops the relay with SIGTERM and returns its exit status.
  std::optional<host::ExitStatus> stop() {
    process_.kill(SIGTERM);
    return process_.wait();
  }

 private:
  static host::SpawnOptions spawn(const TestPki& pki, const std::string& ip, std::uint16_t port,
                                  std::vector<std::string> extra, const std::string& netns) {
    std::vector<std::string> args = {"--cert", pki.cert_file(), "--key", pki.key_file(),
                                     "--listen", ip + ":" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return host::in_netns({.program = host::built_program("lorquin-relay"),
                           .args = std::move(args),
                           .in = host::Stdio::kClosed,
                           .out = host::Stdio::kClosed},
                          netns);
  }

  host::Process process_;
  std::string ip_;
  std::uint16_t port_ = 0;
  std::vector<nlohmann::json> lines_;
};

}  // namespace mesh::testing
