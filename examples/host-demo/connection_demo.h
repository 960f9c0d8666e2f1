// The connection part of host-demo: two sidecars on loopback allow each other, one dials the
// other, both hosts see the connection open, exchange messages on a stream (one of them a
// segmented frame) and finish it, then one host closes the connection with a code and both see it
// end.
#pragma once

#include <string>

namespace demo {

// Starts two lorquin-p2p children from `program` and walks them through a connection, printing
// every command and event. Returns false when an expected event did not come.
bool show_two_sidecars_connecting(const std::string& program);

}  // namespace demo
