// Gives memory back to the system as connections come and go.
#pragma once

#include <atomic>
#include <cstdint>

namespace p2p {

// Every connection leaves freed chunks behind in the worker threads' malloc arenas; the
// allocator only returns the free space at the top of an arena, so with steady churn the
// resident size creeps up although the live heap stays flat. Every kClosesPerTrim closes,
// note_close() asks the allocator to release every whole free page in every arena.
class ChurnTrim {
 public:
  static constexpr std::uint32_t kClosesPerTrim = 64;

  // Counts one closed connection; trims on every kClosesPerTrim-th. Safe from any thread.
  void note_close();

 private:
  std::atomic<std::uint32_t> closes_{0};
};

}  // namespace p2p
