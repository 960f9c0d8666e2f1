// Which received datagrams the path layer hands to an endpoint's DirectManager rather than
// route as QUIC: STUN messages (the relays' STUN responders answering) and sealed direct-path
// messages (candidates, probes, answers).
#pragma once

#include <memory>

#include "direct/direct_manager.h"
#include "direct/sealed.h"
#include "direct/stun.h"
#include "path/path_layer.h"

namespace mesh::direct {

// Where the classifier hands datagrams: the manager is made after the path layer (it sends
// through it), so the slot is filled once it exists, before the layer starts. Held weakly: the
// manager holds the layer.
using ManagerSlot = std::shared_ptr<std::weak_ptr<DirectManager>>;

// A classifier for PathLayer::make: takes STUN and sealed messages for the manager in `slot`
// (dropping them once it is gone), leaves the rest to QUIC.
inline PathLayer::Classifier classifier(ManagerSlot slot) {
  return [slot = std::move(slot)](const PacketView& p) {
    if (!stun::is_stun(p.bytes) && !is_sealed(p.bytes)) return false;
    if (auto m = slot->lock()) m->on_datagram(p);
    return true;
  };
}

}  // namespace mesh::direct
