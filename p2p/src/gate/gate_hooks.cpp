// The gate's checks as the library's hooks.
#include "gate/gate_hooks.h"

#include <string>
#include <utility>

#include <lorquin/utf8.h>

namespace p2p {

// Makes the bytes valid UTF-8, checks the purpose, then matches the peer's list exactly under a
// read of the gate. Pairing never opens an outgoing connection.
bool gate_before_connect(const GateHook& hook, const PeerId& remote, std::string_view alpn_bytes) {
  const std::string alpn = lorquin::to_valid_utf8(alpn_bytes);
  if (!purpose_allows_name(hook.own, alpn)) return false;
  return allows_outgoing(*hook.gate->read(), remote, alpn);
}

// Purpose is tested first, so a purpose mismatch closes with not_allowed even where the list would
// mark the version retired.
std::optional<CloseReason> gate_after_handshake(const GateHook& hook, const PeerId& remote,
                                                std::string_view alpn_bytes) {
  const std::string alpn = lorquin::to_valid_utf8(alpn_bytes);
  const bool purpose_ok = purpose_allows_name(hook.own, alpn);
  std::uint32_t code = kCloseNotAllowed;
  {
    // The read guard ends with this block, so both counters are bumped after the gate is released.
    const auto state = hook.gate->read();
    if (purpose_ok && allows_incoming(*state, remote, alpn)) return std::nullopt;
    if (purpose_ok) code = refusal_close_code(*state, remote, alpn);
  }
  // The counter key follows the close code: the retired key for protocol_retired, and the
  // not-allowed key for every other refusal.
  const std::string_view reason =
      code == kCloseProtocolRetired ? kRefusedProtocolRetired : kRefusedNotAllowed;
  bump_refusal_counter(*hook.refused_recent, reason);
  bump_refusal_counter(*hook.refused_total, reason);
  return close_reason(code);
}

namespace {

class GateHooks final : public mesh::Hooks {
 public:
  explicit GateHooks(GateHook hook) : hook_(std::move(hook)) {}

  asio::awaitable<bool> before_connect(mesh::PeerAddr remote, std::string alpn) override {
    co_return gate_before_connect(hook_, remote.id.bytes(), alpn);
  }

  asio::awaitable<mesh::HandshakeVerdict> after_handshake(mesh::ConnectionInfo info) override {
    std::optional<CloseReason> reject =
        gate_after_handshake(hook_, info.remote_id.bytes(), info.alpn);
    if (!reject) co_return mesh::HandshakeVerdict::accepted();
    co_return mesh::HandshakeVerdict::rejected(reject->code, std::move(reject->reason));
  }

 private:
  // Copied hook whose shared pointers keep the endpoint's gate and refusal counters alive as long
  // as this object.
  const GateHook hook_;
};

}  // namespace

std::shared_ptr<mesh::Hooks> make_gate_hooks(GateHook hook) {
  return std::make_shared<GateHooks>(std::move(hook));
}

}  // namespace p2p
