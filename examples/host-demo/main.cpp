// host-demo: starts lorquin-p2p, shows the hello exchange and the replies to a few commands in
// readable form, closes the sidecar's standard input and prints how it exited; then starts two
// sidecars and shows them connecting to each other and closing the connection.
//   usage: host-demo <path to lorquin-p2p>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection_demo.h"
#include "endpoint_demo.h"
#include "host.h"

namespace {

using nlohmann::json;

// How long the demo waits for an answer before it says there was none.
constexpr std::chrono::seconds kReplyWait{5};

void show(const char* direction, const std::string& text) {
  std::cout << direction << "  " << text << "\n";
}

// Prints the sidecar's next frame, or that none came in time.
void show_reply(host::Process& sidecar) {
  const host::Frame frame = sidecar.next_frame(host::after(kReplyWait));
  if (frame.is_control()) {
    show("sidecar -> host", frame.control.dump());
  } else {
    std::cout << "                 (" << frame << ")\n";
  }
}

int run(const std::string& program) {
  host::Process sidecar(
      {.program = program, .args = {"--loopback-only"}, .err = host::Stdio::kInherit});
  std::cout << "started " << program << " --loopback-only (pid " << sidecar.pid() << ")\n\n";

  std::cout << "The sidecar greets first; the host answers with the protocol versions it speaks.\n";
  show_reply(sidecar);
  const json hello = {{"type", "hello"}, {"protocol", 2}, {"minReaderVersion", 2}};
  show("host -> sidecar", hello.dump());
  if (sidecar.send_control(hello)) return 1;

  std::cout << "\nCommands are answered one at a time, in the order they arrive.\n";
  if (!demo::show_endpoint_commands(sidecar)) return 1;

  std::cout << "\nA bad command is answered with a failure event or an error reply.\n";
  const std::vector<json> commands = {
      {{"type", "endpoint.open"}, {"endpoint", "second"}},  // no purpose, no key: refused
      {{"type", "Status"}},                                 // types are case-sensitive
  };
  for (const json& command : commands) {
    show("host -> sidecar", command.dump());
    if (sidecar.send_control(command)) return 1;
    show_reply(sidecar);
  }

  std::cout
      << "\nClosing the sidecar's standard input ends it.\n";
  sidecar.close_stdin();
  const std::optional<host::ExitStatus> status = sidecar.wait();
  if (!status) {
    std::cout << "the sidecar did not exit\n";
    return 1;
  }
  std::cout << "lorquin-p2p exited: " << *status << "\n";
  if (*status != host::ExitStatus::exited(0)) return 1;

  std::cout << "\n---- Two sidecars connect ----\n\n";
  return demo::show_two_sidecars_connecting(program) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: host-demo <path to lorquin-p2p>\n";
    return 64;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "host-demo: " << e.what() << "\n";
    return 1;
  }
}
