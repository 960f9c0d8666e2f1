// The invariant check of the libFuzzer targets: FUZZ_CHECK(condition) aborts when the condition
// is false, naming it and its place first, so that libFuzzer keeps the input as a crash and the
// report says which invariant broke. Header only; add_fuzz_target puts it on every target's path.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lorquin::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, condition);
  std::abort();
}

}  // namespace lorquin::fuzz

#define FUZZ_CHECK(condition) \
  (static_cast<bool>(condition) ? void() : ::lorquin::fuzz::fail(#condition, __FILE__, __LINE__))
