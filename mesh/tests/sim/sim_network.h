// A simulated network for endpoints in virtual time: each endpoint gets a transport with one
// socket at a 127.0.0.x address, and every datagram between them crosses a link that applies
// the network's profile (seeded loss, duplication, reordering, corruption, delay, a rate with a
// bounded queue, and periods in which the link drops everything). One seed reproduces a run:
// the trace records each datagram's time, ends, size and fate. Used on the driver's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "mesh/address.h"
#include "path/transport.h"
#include "sim/virtual_clock.h"

namespace mesh::sim {

using namespace std::chrono_literals;

// What a link does to the datagrams it carries, in each direction.
struct LinkProfile {
  std::string name;
  double loss = 0;       // probability that a datagram is lost
  double duplicate = 0;  // probability that it arrives twice
  double reorder = 0;    // probability that it is held back by `reorder_hold` behind later ones
  double corrupt = 0;    // probability that one of its bytes is flipped
  std::chrono::nanoseconds delay = 1ms;  // one way, added to every datagram
  std::chrono::nanoseconds reorder_hold = 5ms;
  std::uint64_t bits_per_second = 0;  // 0: no rate limit
  std::size_t queue_bytes = 0;        // with a rate: bytes that may wait to be sent; 0: no bound
  // With `down` > 0 the link carries datagrams for `up`, then drops all for `down`, repeating
  // from the moment the profile is set.
  std::chrono::nanoseconds up{0};
  std::chrono::nanoseconds down{0};
};

enum class Fate {
  kDelivered,
  kLost,
  kQueueFull,    // the rate's queue had no room
  kBlackholed,   // sent while the link was down
  kUnreachable,  // no endpoint at that address
};

struct TraceEntry {
  std::uint64_t at = 0;  // virtual nanoseconds, when sent
  IpAddr from;
  IpAddr to;
  std::size_t size = 0;
  Fate fate = Fate::kDelivered;
  // For a delivered datagram: what else happened to it.
  bool corrupted = false;
  bool duplicated = false;
  bool reordered = false;

  bool operator==(const TraceEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TraceEntry& e);

class SimNetwork : public std::enable_shared_from_this<SimNetwork> {
 public:
  // Requires: `executor` is the driver's.
  SimNetwork(asio::any_io_executor executor, std::shared_ptr<VirtualClock> clock,
             std::uint64_t seed, LinkProfile profile);

  // A transport with one socket at `local`, which must be a free 127.0.0.x address.
  std::shared_ptr<Transport> attach(const IpAddr& local);

  // Applies to every datagram sent from now on.
  void set_profile(LinkProfile profile);

  std::vector<TraceEntry> trace() const;

  // Sends one datagram across the link from `from` to `to`.
  void transmit(const IpAddr& from, const IpAddr& to, std::span<const std::uint8_t> bytes);

 private:
  class SimTransport;
  struct LinkState {
    std::uint64_t busy_until = 0;  // when the rate has sent everything queued
  };
  // Hands a datagram to the transport at `to`, if one is still there.
  void arrive(const IpAddr& from, const IpAddr& to, std::vector<std::uint8_t> bytes);
  bool chance(double p);

  const asio::any_io_executor executor_;
  const std::shared_ptr<VirtualClock> clock_;

  mutable std::mutex mu_;
  LinkProfile profile_;                                   // guarded by mu_
  std::uint64_t profile_since_ = 0;                       // guarded by mu_
  std::mt19937_64 rng_;                                   // guarded by mu_
  std::map<std::pair<IpAddr, IpAddr>, LinkState> links_;  // guarded by mu_
  std::map<IpAddr, std::weak_ptr<SimTransport>> hosts_;   // guarded by mu_
  std::vector<TraceEntry> trace_;                         // guarded by mu_
};

}  // namespace mesh::sim
