// The connection part of host-demo.
#include "connection_demo.h"

#include <chrono>
#include <cstdint>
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

// A plain frame of the peer stream format: the 4-byte big-endian length, then the text.
std::string plain_frame(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         text;
}

// The bytes as text, with each byte outside printable ASCII as \xNN.
std::string printable(const std::string& bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out;
}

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

  // Sends `text` on host stream `stream` as one data frame, printed.
  bool send_bytes(std::uint32_t stream, const std::string& text, const std::string& what) {
    std::cout << name_ << " -> sidecar  data on stream " << stream << ": " << what << "\n";
    return !sidecar_.send_data(stream, text);
  }

  // Waits for `n` bytes of host stream `stream` and prints them.
  std::optional<std::string> hear_bytes(std::uint32_t stream, std::size_t n) {
    std::optional<host::Bytes> bytes = sidecar_.wait_for_data(stream, n, host::after(kEventWait));
    if (!bytes) {
      std::cout << "           (" << name_ << " heard no data on stream " << stream << ")\n";
      return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    std::cout << "sidecar -> " << name_ << "  data on stream " << stream << ": "
              << printable(text) << "\n";
    return text;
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

// alice opens a stream on the connection; both hosts exchange messages in the peer stream format,
// alice sends one segmented frame, and both finish their direction.
bool show_a_stream(Host& alice, Host& bob, const json& conn) {
  std::cout << "\nalice opens stream 1 on the connection. Messages travel as plain frames: a"
               " 4-byte length, then the bytes.\nbob learns of the stream with its first bytes, under"
               " an even id of his sidecar's, and gets them as sent.\n";
  if (!alice.say({{"type", "stream.open"}, {"conn", conn}, {"stream", 1}})) return false;
  if (!alice.hear("stream.opened")) return false;
  const std::string hi = plain_frame("hello bob");
  if (!alice.send_bytes(1, hi, "plain frame \"hello bob\"")) return false;
  const std::optional<json> at_bob = bob.hear("stream.opened");
  if (!at_bob) return false;
  const auto bob_stream = (*at_bob)["stream"].get<std::uint32_t>();
  if (!bob.hear_bytes(bob_stream, hi.size())) return false;
  const std::string reply = plain_frame("hello alice");
  if (!bob.send_bytes(bob_stream, reply, "plain frame \"hello alice\"") ||
      !alice.hear_bytes(1, reply.size())) {
    return false;
  }

  std::cout << "\nalice announces one segmented frame of two segments, then sends its payload as"
               " plain data;\nbob hears the announcement as an event and then the payload"
               " alone.\n";
  if (!alice.say({{"type", "stream.segments"}, {"stream", 1}, {"segments", {5, 6}}})) return false;
  if (!alice.send_bytes(1, "first", "segment \"first\"") ||
      !alice.send_bytes(1, "second", "segment \"second\"")) {
    return false;
  }
  if (!bob.hear("stream.segments") || !bob.hear_bytes(bob_stream, 11)) return false;

  std::cout << "\nBoth hosts finish their direction; each hears that the other side finished.\n";
  if (!alice.say({{"type", "stream.finish"}, {"stream", 1}})) return false;
  if (!bob.say({{"type", "stream.finish"}, {"stream", bob_stream}})) return false;
  return bob.hear("stream.ended").has_value() && alice.hear("stream.ended").has_value();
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

  if (!show_a_stream(alice, bob, (*opened)["conn"])) return false;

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
