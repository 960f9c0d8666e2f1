// The relay transport of an endpoint: its links to its relay servers under the Transport seam.
// To the path layer it is one more socket, whose remote addresses stand for (relay, peer id)
// pairs: each pair gets an address of the discard-only prefix 100::/64 that no real peer has,
// fixed for the transport's life, so a connection through a relay has a stable path like any
// other. It also chooses the home relay and reports the connected relays, home first.
//
// Threads: links run on the strand given to start(); send() and the address lookups are safe
// from any thread (the mapping is guarded by map_mu_, a leaf; the relay list by status_mu_, a
// leaf). Shutdown: close() closes every link and completes once they have all ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesh/address.h"
#include "mesh/keys.h"
#include "path/relay_paths.h"
#include "relay/relay_link.h"
#include "util/clock.h"

namespace mesh::relay {

class RelayTransport final : public RelayPaths,
                             public LinkOwner,
                             public std::enable_shared_from_this<RelayTransport> {
 public:
  // Peers reachable through relays that one endpoint keeps addresses for; datagrams from
  // further ids are dropped.
  static constexpr std::size_t kMaxPeers = 65536;

  // Links to `urls` (serialised https URLs; others are left out) proving `key`, whose datagrams
  // the path layer sees as arriving on socket `socket`.
  static std::shared_ptr<RelayTransport> make(const std::vector<std::string>& urls,
                                              const SecretKey& key, std::size_t socket,
                                              std::shared_ptr<Clock> clock);
  // The same with the links' key, clock, dialer and jitter given: tests run the links over a
  // simulated dialer in virtual time with it.
  static std::shared_ptr<RelayTransport> make(const std::vector<std::string>& urls,
                                              std::size_t socket,
                                              std::shared_ptr<const LinkContext> context);

  // True for the addresses this kind of transport gives out for relay paths.
  static bool is_relay_remote(const IpAddr& remote) { return mesh::is_relay_remote(remote); }

  // Called on the links' strand whenever the list of connected relays changes.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  // Called on the links' strand with the address of a peer that a relay reported as not
  // connected to it.
  void set_on_peer_gone(std::function<void(const IpAddr&)> on_peer_gone) {
    on_peer_gone_ = std::move(on_peer_gone);
  }

  // The relay address an address of remote_for() stands for.
  std::optional<RelayAddr> relay_addr(const IpAddr& remote) const;

  // RelayPaths.
  std::optional<IpAddr> remote_for(const std::string& url, const EndpointId& id) override;
  std::vector<RelayAddr> connected(const EndpointId& own) const override;

  // Transport.
  std::vector<IpAddr> local_addrs() const override;
  // The relay address standing behind `remote`, else `remote` itself.
  TransportAddr transport_addr(const IpAddr& remote) const override;
  void start(asio::strand<asio::any_io_executor> strand, Receiver receiver) override;
  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
            std::size_t segment) override;
  asio::awaitable<void> close() override;

  // LinkOwner.
  void on_link_status(std::size_t index) override;
  void on_datagrams(std::size_t index, std::span<const LinkDatagram> datagrams) override;
  void on_peer_gone(std::size_t index, std::span<const std::uint8_t, kIdSize> to) override;

 private:
  RelayTransport(std::size_t socket, std::shared_ptr<const LinkContext> context);
  // The remote address of (relay index, id), made when new. Requires: map_mu_ held.
  const IpAddr* map_locked(std::size_t index, const EndpointId& id);

  const std::size_t socket_;
  const std::shared_ptr<const LinkContext> context_;
  std::vector<std::shared_ptr<RelayLink>> links_;  // fixed once made
  Receiver receiver_;                              // set once by start()
  std::function<void()> on_change_;                // set before start()
  std::function<void(const IpAddr&)> on_peer_gone_;  // set before start()

  struct Peer {
    std::size_t index;
    EndpointId id;
  };
  mutable std::mutex map_mu_;
  std::map<std::pair<std::size_t, EndpointId>, IpAddr> addrs_;
  std::unordered_map<std::uint64_t, Peer> peers_;  // by the low 64 bits of the address

  // Strand only.
  std::vector<PacketView> views_;  // reused for every received batch
  std::optional<std::size_t> home_;
  // The sender of the last datagram received and its address (guarded by map_mu_ too).
  std::array<std::uint8_t, kIdSize> last_from_{};
  std::size_t last_index_ = 0;
  const IpAddr* last_remote_ = nullptr;

  mutable std::mutex status_mu_;
  std::vector<std::size_t> connected_;  // link indexes, home first
};

}  // namespace mesh::relay
