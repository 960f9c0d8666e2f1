// The host-side client for end-to-end tests and the demo: start a program with pipes, exchange
// host link frames with it, wait for its messages and its exit status.
#pragma once

#include "frames.h"   // IWYU pragma: export
#include "process.h"  // IWYU pragma: export
