// "allow.set": the checks of the request, the install of the new gate contents under the gate's
// write lock, and the handler that closes what they no longer allow. The handler runs on the
// main thread inside handle_control.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "checked.h"
#include "gate/trust_gate.h"

namespace p2p {

struct Node;

// The checked contents of an "allow.set" request, ready to replace a GateState.
struct AllowSet {
  std::uint64_t generation = 0;
  std::map<PeerId, std::vector<std::string>> allow;
  bool pairing = false;
  std::uint64_t peers_in_request = 0;  // entries of "peers", skipped ones included
};

// Reads an "allow.set" request for an endpoint with id `own_id` (the checks that need no lock);
// returns the contents or the error code of the first failing check: "bad_generation",
// "too_many_peers", "bad_peer" or "pairing_not_allowed".
[[nodiscard]] Checked<AllowSet> check_allow_set(const nlohmann::json& request,
                                                const PeerId& own_id, bool own);

// The close code that "closeCodes" gives for `peer`: the value under its 64 lowercase hex
// digits when that is an unsigned JSON integer below 9; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> requested_close_code(const nlohmann::json& close_codes,
                                                                const PeerId& peer);

// Takes the write lock and installs `set` unless the stored generation is not older; returns
// false (and changes nothing) for a stale generation.
[[nodiscard]] bool install_allow_set(Gate& gate, AllowSet set);

// "allow.set": checks the request, installs the new contents under the write lock, closes the
// endpoint's connections that they no longer allow, logs and reports "allow.applied".
asio::awaitable<void> handle_allow_set(std::shared_ptr<Node> node, nlohmann::json frame);

}  // namespace p2p
