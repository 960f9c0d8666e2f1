// A lorquin-p2p child for the sidecar benchmarks, driven through its host link: the hello, own
// loopback endpoints, allow lists, dials, and its resident memory and descriptors.
// Header-only: each benchmark is one program that includes it.
#pragma once

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "mesh/encoding.h"
#include "mesh/keys.h"

namespace bench {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kSidecarAlpn = "lorquin/own-messages/1";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A sidecar after the hello, with its host's view of its endpoints.
class Sidecar {
 public:
  Sidecar() : p_({.program = host::built_program("lorquin-p2p"), .args = {"--loopback-only"}}) {
    expect("hello");
    if (p_.send_control({{"type", "hello"}, {"protocol", 2}, {"minReaderVersion", 2}})) {
      fail("cannot send the hello");
    }
  }

  host::Process& process() { return p_; }

  void send(const json& m) {
    if (p_.send_control(m)) fail("cannot write to a sidecar");
  }

  // The next message of `type`; messages of other types read on the way are dropped.
  json expect(const std::string& type) {
    std::optional<json> m = p_.wait_for_type(type, host::after(60s));
    p_.skipped().clear();
    if (!m) fail("no " + type + " came");
    return *m;
  }

  // Opens the own loopback endpoint `name`; its ready event.
  json open(const std::string& name) {
    send({{"type", "endpoint.open"}, {"endpoint", name}, {"purpose", "own"},
          {"paths", "loopback"}, {"alpns", {kSidecarAlpn}},
          {"secretKey", mesh::base64url_encode(mesh::SecretKey::generate().seed())}});
    return expect("endpoint.ready");
  }

  // Lets every endpoint id of `peers` use the protocol on endpoint `name`.
  void allow(const std::string& name, const std::vector<json>& peers) {
    json list = json::array();
    for (const json& ready : peers) {
      list.push_back({{"endpointId", ready["endpointId"]}, {"alpns", {kSidecarAlpn}}});
    }
    send({{"type", "allow.set"}, {"endpoint", name}, {"generation", ++generation_},
          {"peers", list}});
    expect("allow.applied");
  }

  // Resident memory in KiB and open descriptors.
  std::pair<double, std::size_t> footprint() const {
    std::ifstream status("/proc/" + std::to_string(p_.pid()) + "/status");
    double rss_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stod(line.substr(6));
    }
    std::size_t fds = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p_.pid()) + "/fd")) {
      (void)entry;
      ++fds;
    }
    return {rss_kib, fds};
  }

 private:
  mutable host::Process p_;
  std::uint64_t generation_ = 0;
};

// A "dial" request from endpoint `from` to the endpoint of ready event `to`, with `id`.
inline json dial_request(const std::string& from, const json& to, std::uint64_t id) {
  return {{"type", "dial"}, {"id", id},        {"endpoint", from},
          {"endpointId", to["endpointId"]}, {"alpns", {kSidecarAlpn}}, {"addrs", to["sockets"]}};
}

}  // namespace bench
