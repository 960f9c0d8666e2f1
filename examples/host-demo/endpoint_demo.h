// The endpoint part of host-demo: opens an endpoint, sets its allow list, asks for status and
// closes it, printing each command and the sidecar's answer.
#pragma once

#include "host.h"

namespace demo {

// Requires: `sidecar` is a lorquin-p2p started with --loopback-only, past the hello exchange.
// Returns false when an answer did not come or was not the expected one.
bool show_endpoint_commands(host::Process& sidecar);

}  // namespace demo
