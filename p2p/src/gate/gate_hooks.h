// The trust gate as the library's hook object of one endpoint: the before-connect and
// after-handshake checks over the endpoint's gate, and the mesh::Hooks adaptor that runs them.
// The library runs the checks on the endpoint's strand or in a connect call; they never wait.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <mesh/hooks.h>

#include "gate/trust_gate.h"
#include "node/refusals.h"

namespace p2p {

// The hook the library runs for every connection of one endpoint. Shares the endpoint's gate and
// refusal counts; safe on any thread.
struct GateHook {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<RefusalCounts> refused_recent;
  std::shared_ptr<RefusalCounts> refused_total;
  bool own = false;
};

// Before an outgoing connection: true when the purpose allows the identifier and the allow list
// holds it for `remote`. Counts nothing.
[[nodiscard]] bool gate_before_connect(const GateHook& hook, const PeerId& remote,
                                       std::string_view alpn_bytes);

// After a handshake, whoever opened the connection: none to accept, else the close code and
// reason to reject with; a rejection is counted in both refusal maps.
[[nodiscard]] std::optional<CloseReason> gate_after_handshake(const GateHook& hook,
                                                              const PeerId& remote,
                                                              std::string_view alpn_bytes);

// The GateHook as the library's hook object: before_connect runs gate_before_connect,
// after_handshake runs gate_after_handshake; neither waits.
[[nodiscard]] std::shared_ptr<mesh::Hooks> make_gate_hooks(GateHook hook);

}  // namespace p2p
