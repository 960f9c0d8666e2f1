// The trust gate of an endpoint: application protocol identifiers, the allow list behind its
// reader-writer lock, the close codes, and the rules that decide whether a peer may connect.
// Pure functions of a GateState; callers hold the gate's lock (Gate::read or Gate::lock).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "sidecar_limits.h"

namespace p2p {

// A peer's or an endpoint's public key: 32 bytes, compared byte for byte.
using PeerId = std::array<std::uint8_t, 32>;

// The prefix every application protocol identifier starts with.
inline constexpr std::string_view kAlpnPrefix = "lorquin/";

// An application protocol identifier split into its name and version (1 to 9999).
struct Alpn {
  std::string name;
  std::uint32_t version = 0;
  friend bool operator==(const Alpn&, const Alpn&) = default;
};

// Splits "lorquin/<name>/<version>"; none when the text is not such an identifier.
[[nodiscard]] std::optional<Alpn> parse_alpn(std::string_view text);

// True when `text` parses and its name is one the endpoint's purpose allows
// ("own-pair", "own-messages" for own; "team-messages" for team). The version is not looked at.
[[nodiscard]] bool purpose_allows_name(bool own, std::string_view text);

// Sorts identifiers by name ascending (bytes), then version descending, stably, and drops every
// entry byte-equal to the one before it. Requires: every entry parses with parse_alpn.
[[nodiscard]] std::vector<std::string> order_alpn_list(std::vector<std::string> alpns);

// The contents of one endpoint's gate. Written whole by allow.set only.
struct GateState {
  std::map<PeerId, std::vector<std::string>> allow;  // every list non-empty, request order
  std::optional<std::uint64_t> generation;
  bool pairing = false;
};

// A GateState behind a reader-writer lock: allow.set writes it, the hook and status read it.
// The endpoint and its GateHook share one.
using Gate = Guarded<GateState, std::shared_mutex>;

// True when `peer` is listed with a text byte-equal to `alpn`.
[[nodiscard]] bool allows_outgoing(const GateState& state, const PeerId& peer,
                                   std::string_view alpn);

// allows_outgoing, or pairing is on and `alpn` is an "own-pair" identifier of any version.
[[nodiscard]] bool allows_incoming(const GateState& state, const PeerId& peer,
                                   std::string_view alpn);

// 4 ("protocol_retired") when the peer is listed with the same protocol name at a greater version
// than `alpn`'s; 8 ("not_allowed") otherwise.
[[nodiscard]] std::uint32_t refusal_close_code(const GateState& state, const PeerId& peer,
                                               std::string_view alpn);

// Application close codes sent as QUIC application error codes.
enum CloseCode : std::uint32_t {
  kCloseNormal = 0,
  kCloseRevoked = 1,
  kCloseSwitchOff = 2,
  kCloseStaleTrust = 3,
  kCloseProtocolRetired = 4,
  kCloseOverBudget = 5,
  kCloseBadFrame = 6,
  kCloseDuplicate = 7,
  kCloseNotAllowed = 8,
};

// The number of close codes: 0 to 8.
inline constexpr std::uint32_t kCloseCodeCount = 9;

// The name of a close code ("normal" ... "not_allowed"); "unknown" for 9 and above.
[[nodiscard]] std::string_view close_code_name(std::uint32_t code);

// A rejection of the after-handshake check: the code and its name as the reason bytes.
struct CloseReason {
  std::uint32_t code = 0;
  std::string reason;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};
[[nodiscard]] CloseReason close_reason(std::uint32_t code);

}  // namespace p2p
