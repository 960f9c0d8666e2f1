// Seeded impairment of datagrams for tests of the path layer: drop, duplicate, reorder, delay
// and corrupt, per direction. I/O-free: a datagram in, the datagrams to emit and when out.
// Thread-safe: one mutex guards the random generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace mesh {

struct Impairment {
  double drop = 0;       // probability that a datagram is lost
  double duplicate = 0;  // probability that it is sent twice
  double reorder = 0;    // probability that it is held back behind later ones
  double corrupt = 0;    // probability that one of its bytes is flipped
  std::chrono::milliseconds delay{0};  // added to every datagram
};

struct FaultPlan {
  std::uint64_t seed = 1;
  Impairment send;
  Impairment receive;
};

class FaultInjector {
 public:
  // How long a reordered datagram is held back.
  static constexpr std::chrono::milliseconds kReorderHold{5};

  struct Emit {
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
  };

  explicit FaultInjector(const FaultPlan& plan) : plan_(plan), rng_(plan.seed) {}

  std::vector<Emit> apply(bool is_send, std::vector<std::uint8_t> bytes) {
    const Impairment& im = is_send ? plan_.send : plan_.receive;
    std::lock_guard lock(mu_);
    std::vector<Emit> out;
    if (chance(im.drop)) return out;
    auto delay = im.delay;
    if (chance(im.reorder)) delay += kReorderHold;
    if (!bytes.empty() && chance(im.corrupt)) {
      std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
      bytes[at(rng_)] ^= 0x5a;
    }
    if (chance(im.duplicate)) out.push_back({bytes, delay});
    out.push_back({std::move(bytes), delay});
    return out;
  }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  const FaultPlan plan_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace mesh
