// The endpoint part of host-demo.
#include "endpoint_demo.h"

#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "mesh/encoding.h"
#include "mesh/keys.h"

namespace demo {
namespace {

using nlohmann::json;

// How long exchange waits for the one answer to each command before treating it as missing.
constexpr std::chrono::seconds kReplyWait{5};

// A fresh secret key as the host hands it over: 32 random bytes, base64url without padding.
std::string new_secret_key() {
  // Each call generates a new key, so every endpoint.open carries a different one.
  return mesh::base64url_encode(mesh::SecretKey::generate().seed());
}

// Sends `command`, printing it with its key hidden, and prints the answer; the answer's type,
// or "" when none came.
std::string exchange(host::Process& sidecar, const json& command) {
  // Only the printed copy has its key hidden; the command is sent unchanged.
  json shown = command;
  if (shown.contains("secretKey")) shown["secretKey"] = "(43 characters, not shown)";
  std::cout << "host -> sidecar  " << shown.dump() << "\n";
  // A nonzero result means the command was not sent. The empty type then fails every comparison in
  // show_endpoint_commands.
  if (sidecar.send_control(command)) return "";
  // Exactly one frame is read per command, since answers come one at a time in order. A timeout or
  // a non-control frame is printed and yields "".
  const host::Frame frame = sidecar.next_frame(host::after(kReplyWait));
  if (!frame.is_control()) {
    std::cout << "                 (" << frame << ")\n";
    return "";
  }
  std::cout << "sidecar -> host  " << frame.control.dump() << "\n";
  return frame.type();
}

}  // namespace

bool show_endpoint_commands(host::Process& sidecar) {
  std::cout << "\nAn endpoint is opened with a key the host keeps; the sidecar reports its id and"
               " the sockets it bound.\n";
  const json open = {{"type", "endpoint.open"},
                     {"endpoint", "demo"},
                     {"purpose", "own"},
                     {"paths", "loopback"},
                     {"alpns", {"lorquin/own-pair/1", "lorquin/own-messages/2",
                                "lorquin/own-messages/1"}},
                     {"secretKey", new_secret_key()}};
  // Each step compares the answer's type with the expected one and returns at the first mismatch,
  // so no later command is sent after a failed one.
  if (exchange(sidecar, open) != "endpoint.ready") return false;

  std::cout << "\nThe allow list names the peers that may connect and the protocols each may"
               " use.\n";
  const json allow = {
      {"type", "allow.set"},
      {"endpoint", "demo"},
      {"generation", 1},
      {"peers", {{{"endpointId", std::string(64, 'a')}, {"alpns", {"lorquin/own-messages/2"}}}}},
      {"pairing", true}};
  if (exchange(sidecar, allow) != "allow.applied") return false;
  // The status command carries an id, and its answer's type is "status".
  if (exchange(sidecar, {{"type", "status"}, {"id", 2}}) != "status") return false;

  std::cout << "\nClosing the endpoint frees its name.\n";
  // The endpoint is closed last, after the allow list and status have used its name "demo".
  return exchange(sidecar, {{"type", "endpoint.close"}, {"endpoint", "demo"}}) ==
         "endpoint.closed";
}

}  // namespace demo
