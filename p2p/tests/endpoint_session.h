// End-to-end helper for the endpoint, gate and status tests: a lorquin-p2p child after a good
// hello, spoken to frame by frame through the host link. One thread at a time.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mesh/encoding.h>
#include <mesh/keys.h>
#include <nlohmann/json.hpp>

#include "host.h"

namespace p2p::e2e {

using nlohmann::json;

// A new secret key: its text as the host sends it and its 32 bytes.
struct TestSecret {
  std::string text;
  std::array<std::uint8_t, 32> bytes{};
};

inline TestSecret new_secret() {
  mesh::SecretKey key = mesh::SecretKey::generate();
  TestSecret secret;
  std::copy(key.seed().begin(), key.seed().end(), secret.bytes.begin());
  secret.text = mesh::base64url_encode(secret.bytes);
  return secret;
}

// Where a sidecar runs: in this network namespace, or in a named one (through `ip netns exec`).
inline host::SpawnOptions sidecar_spawn(std::vector<std::string> args,
                                        const std::string& netns = "") {
  return host::in_netns({.program = host::built_program("lorquin-p2p"),
                         .args = std::move(args),
                         .err = host::Stdio::kInherit},
                        netns);
}

class Session {
 public:
  explicit Session(std::vector<std::string> args = {"--loopback-only"},
                   const std::string& netns = "")
      : process_(sidecar_spawn(std::move(args), netns)) {
    host::Frame hello = next_frame();
    EXPECT_EQ(hello.type(), "hello") << hello;
    EXPECT_FALSE(process_.send_control({{"type", "hello"}, {"protocol", 2u}, {"minReaderVersion", 2u}}));
  }
  ~Session() {
    process_.close_stdin();
    EXPECT_EQ(process_.wait(), host::ExitStatus::exited(0));
  }

  void send(const json& message) { EXPECT_FALSE(process_.send_control(message)); }

  // The next control message (every frame is recorded for later inspection).
  json next() {
    host::Frame frame = next_frame();
    EXPECT_TRUE(frame.is_control()) << frame;
    return frame.control;
  }

  json ask(const json& message) {
    send(message);
    return next();
  }

  // Every frame body the sidecar has sent so far, in order.
  const std::vector<host::Bytes>& bodies() const { return bodies_; }
  host::Process& process() { return process_; }

 private:
  host::Frame next_frame() {
    host::Frame frame = process_.next_frame();
    bodies_.push_back(frame.body);
    return frame;
  }

  host::Process process_;
  std::vector<host::Bytes> bodies_;
};

// An "endpoint.open" of a loopback own endpoint named `name`.
inline json open_request(const std::string& name, const std::string& secret,
                         json alpns = json{"lorquin/own-pair/1"}) {
  return json{{"type", "endpoint.open"}, {"endpoint", name},   {"purpose", "own"},
              {"paths", "loopback"},     {"alpns", std::move(alpns)}, {"secretKey", secret}};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log file's lines as JSON objects.
inline std::vector<json> log_lines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "lorquin-e2e-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace p2p::e2e
