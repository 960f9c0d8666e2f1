// Relays in virtual time for tests of relay links: a dialer whose connections are in-memory
// streams (sim_stream.h) to fake relays, and a fake relay that speaks the relay protocol over
// them (the upgrade, the challenge and the proof of key, forwarding between its clients, "peer
// gone", pings and pongs). A relay can refuse connections, or fall silent: accept them and never
// answer, and stop answering on those open. Used on the driver's thread; seeded.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/keys.h"
#include "relay/relay_dialer.h"
#include "sim/sim_stream.h"
#include "sim/virtual_clock.h"

namespace mesh::sim {

class FakeRelay : public std::enable_shared_from_this<FakeRelay> {
 public:
  enum class State {
    kUp,
    kDown,    // refuses connections and has closed those it had
    kSilent,  // accepts connections and never sends a byte on any
  };

  // A relay a connection reaches in one way `delay`; `seed` draws its challenges.
  FakeRelay(std::shared_ptr<VirtualClock> clock, asio::any_io_executor executor,
            std::chrono::nanoseconds delay, std::uint64_t seed);

  std::chrono::nanoseconds delay() const { return delay_; }
  State state() const { return state_; }
  // kDown closes the open connections.
  void set_state(State state);
  // Sends a ping to every client that has proved its key.
  void ping_clients();
  // Whether a client with this id is connected.
  bool has_client(const EndpointId& id) const { return clients_.count(id) != 0; }

  // A connection attempt reached the relay; its stream and the exporter output both ends see.
  void accept(std::unique_ptr<SimStreamEnd> end, std::array<std::uint8_t, 32> exporter);
  std::array<std::uint8_t, 32> draw_exporter();

  // What it saw: the time of each connection attempt, pings from clients, pongs to its own.
  std::vector<std::uint64_t> attempts;
  std::size_t pings = 0;
  std::size_t pongs = 0;

 private:
  struct Session {
    std::unique_ptr<SimStreamEnd> end;
    std::array<std::uint8_t, 32> exporter{};
    std::optional<EndpointId> id;  // once the key is proved
    std::uint64_t ping_seq = 0;    // of the relay's last ping to it
  };
  static asio::awaitable<void> serve(std::shared_ptr<FakeRelay> self,
                                     std::shared_ptr<Session> session);
  // Writes a frame unless the relay is silent.
  void send(Session& session, relay::FrameType type, std::span<const std::uint8_t> a,
            std::span<const std::uint8_t> b = {});

  const std::shared_ptr<VirtualClock> clock_;
  const asio::any_io_executor executor_;
  const std::chrono::nanoseconds delay_;
  std::mt19937_64 rng_;
  State state_ = State::kUp;
  std::list<std::shared_ptr<Session>> sessions_;
  std::map<EndpointId, std::shared_ptr<Session>> clients_;
};

// Connections to the fake relays by the host of the relay URL; to a host without one they are
// refused. A connection takes one round trip to be refused and two (TCP, then TLS) to be made.
class SimDialer final : public relay::RelayDialer {
 public:
  explicit SimDialer(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

  void add(const std::string& host, std::shared_ptr<FakeRelay> relay) {
    relays_[host] = std::move(relay);
  }
  std::unique_ptr<relay::RelayConnection> make(const relay::RelayTarget& target,
                                               asio::any_io_executor strand) override;

 private:
  const std::shared_ptr<VirtualClock> clock_;
  std::map<std::string, std::shared_ptr<FakeRelay>> relays_;
};

}  // namespace mesh::sim
