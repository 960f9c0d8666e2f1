// Test helper: peer ids made of one repeated byte, for tables of gate cases. Unit tests only.
#pragma once

#include <cstdint>

#include "gate/trust_gate.h"

namespace p2p::testing {

inline PeerId peer(std::uint8_t b) {
  PeerId id{};
  id.fill(b);
  return id;
}

}  // namespace p2p::testing
