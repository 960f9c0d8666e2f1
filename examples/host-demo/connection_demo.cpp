// The connection part of host-demo.
#include "connection_demo.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host.h"
#include "mesh/encoding.h"
#include "mesh/keys.h"

namespace demo {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kEventWait{10};

// One sidecar and the host that drives it, printed under the host's name.
class Host {
 public:
  Host(const std::string& name, const std::string& program)
      : name_(name),
        sidecar_({.program = program, .args = {"--loopback-only"}, .err = host::Stdio::kInherit}) {}

  // Prints and sends `command` (a secret key is not shown).
  bool say(const json& command) {
    json shown = command;
    if (shown.contains("secretKey")) shown["secretKey"] = "(43 characters, not shown)";
    std::cout << name_ << " -> sidecar  " << shown.dump() << "\n";
    return !sidecar_.send_control(command);
  }

  // Waits for the sidecar's next message of `type` and prints it; none when it did not come.
  std::optional<json> hear(const std::string& type) {
    std::optional<json> message = sidecar_.wait_for_type(type, host::after(kEventWait));
    if (message) {
      std::cout << "sidecar -> " << name_ << "  " << message->dump() << "\n";
    } else {
      std::cout << "           (" << name_ << " heard no " << type << ")\n";
    }
    return message;
  }

  // The hello exchange and an own endpoint on loopback; the endpoint's id and socket addresses.
  std::optional<json> start() {
    if (!hear("hello")) return std::nullopt;
    if (!say({{"type", "hello"}, {"protocol", 2}, {"minReaderVersion", 2}})) return std::nullopt;
    const json open = {{"type", "endpoint.open"},
                       {"endpoint", "main"},
                       {"purpose", "own"},
                       {"paths", "loopback"},
                       {"alpns", {"lorquin/own-messages/1"}},
                       {"secretKey", mesh::base64url_encode(mesh::SecretKey::generate().seed())}};
    if (!say(open)) return std::nullopt;
    return hear("endpoint.ready");
  }

  // Ends the sidecar by closing its input; true when it exited with status 0.
  bool stop() {
    sidecar_.close_stdin();
    const std::optional<host::ExitStatus> status = sidecar_.wait();
    return status == host::ExitStatus::exited(0);
  }

 private:
  std::string name_;
  host::Process sidecar_;
};

// The allow list that lets `peer` use the messages protocol.
json allow(const json& peer) {
  return {{"type", "allow.set"},
          {"endpoint", "main"},
          {"generation", 1},
          {"peers", {{{"endpointId", peer["endpointId"]}, {"alpns", {"lorquin/own-messages/1"}}}}}};
}

}  // namespace

bool show_two_sidecars_connecting(const std::string& program) {
  std::cout << "Two hosts, alice and bob, each start a sidecar and open an endpoint on loopback.\n";
  Host alice("alice", program);
  Host bob("bob  ", program);
  const std::optional<json> alice_ready = alice.start();
  const std::optional<json> bob_ready = bob.start();
  if (!alice_ready || !bob_ready) return false;

  std::cout << "\nEach host allows the other's endpoint id; nothing connects before that.\n";
  if (!alice.say(allow(*bob_ready)) || !alice.hear("allow.applied")) return false;
  if (!bob.say(allow(*alice_ready)) || !bob.hear("allow.applied")) return false;

  std::cout << "\nalice dials bob at the socket addresses bob's sidecar reported. Both hosts learn"
               " of the connection;\nalice's event answers her dial (\"dial\" echoes her id).\n";
  const json dial = {{"type", "dial"},
                     {"id", "first"},
                     {"endpoint", "main"},
                     {"endpointId", (*bob_ready)["endpointId"]},
                     {"alpns", {"lorquin/own-messages/1"}},
                     {"addrs", (*bob_ready)["sockets"]}};
  if (!alice.say(dial)) return false;
  const std::optional<json> opened = alice.hear("conn.opened");
  if (!opened || !bob.hear("conn.opened")) return false;

  std::cout << "\nalice closes the connection with code 3 (\"stale_trust\"); the command has no"
               " reply,\nand both hosts hear how it ended.\n";
  if (!alice.say({{"type", "conn.close"}, {"conn", (*opened)["conn"]}, {"code", 3}})) return false;
  if (!bob.hear("conn.closed") || !alice.hear("conn.closed")) return false;

  std::cout << "\nBoth hosts close their sidecars' input.\n";
  const bool stopped = alice.stop() && bob.stop();
  std::cout << (stopped ? "both sidecars exited with status 0\n" : "a sidecar did not exit cleanly\n");
  return stopped;
}

}  // namespace demo
