// An endpoint's way from relay paths to direct ones. It learns the endpoint's public UDP
// addresses from its relays' STUN responders, tells each peer it has a relayed connection with
// its candidate addresses (sealed, over the relay), probes the peer's candidates with sealed
// probes, answers the peer's probes, and moves each such connection to the best direct path
// that answers, or back to the relay when that path goes quiet (PathChooser decides).
//
// Threads: everything runs on the path layer's strand (received datagrams, the alarm, attach
// and detach from the connections, which share it); public_addrs() is safe from any thread.
// The datagrams it handles are the ones that are neither QUIC nor addressed to a connection
// id: STUN responses and sealed messages, which the path layer hands to on_datagram().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "direct/path_chooser.h"
#include "direct/sealed.h"
#include "mesh/keys.h"
#include "path/path_layer.h"
#include "util/clock.h"

namespace mesh::direct {

// A connection whose real path the manager chooses. Called on the strand.
class PathUser {
 public:
  virtual ~PathUser() = default;
  virtual void use_path(const RealPath& path) = 0;
};

class DirectManager : public std::enable_shared_from_this<DirectManager> {
 public:
  // How often the relays' STUN responders are asked again (NAT mappings change and expire).
  static constexpr std::uint64_t kStunRefresh = 25'000'000'000;
  // How often candidates are sent again to a peer while its connection is still relayed.
  static constexpr std::uint64_t kCandidatesResend = 5'000'000'000;
  // Peers whose candidates are kept before their connection is attached.
  static constexpr std::size_t kMaxPeers = 1024;

  // `on_addrs` is called on the strand when the public addresses change.
  DirectManager(std::shared_ptr<PathLayer> paths, std::shared_ptr<Clock> clock,
                std::span<const std::uint8_t, 32> seed, std::vector<std::string> relay_urls,
                std::function<void()> on_addrs, ProbeTiming timing = {});
  ~DirectManager();

  // Starts address discovery. Any thread (posts to the strand).
  void start();
  // Stops every alarm and forgets every connection. Strand.
  void stop();

  // A datagram that is neither QUIC nor routed. Strand.
  void on_datagram(const PacketView& p);

  // Starts choosing the real path of `user`'s connection (to `peer`, now over `relay`). A
  // connection is known by its owner (the control block of `user`), which the entry's own
  // weak_ptr keeps from being reused while it is attached. Strand.
  void attach(std::weak_ptr<PathUser> user, const EndpointId& peer, const RealPath& relay);
  // Forgets `user`'s connection; does nothing if it is not attached. Strand.
  void detach(const std::weak_ptr<PathUser>& user);

  // The public addresses the relays' STUN responders reported. Any thread.
  std::vector<IpAddr> public_addrs() const;

 private:
  struct Attached {
    std::weak_ptr<PathUser> user;  // also the connection's key
    PathChooser chooser;
    RealPath in_use;
  };
  struct Peer {
    std::optional<std::uint64_t> last_seq;
    std::vector<RealPath> candidates;
    std::vector<Attached> conns;
    std::uint64_t resend_at = 0;
  };

  void send_stun();
  void on_stun(const PacketView& p);
  void on_sealed(const PacketView& p);
  // Our candidate addresses: the IP sockets' addresses (every interface address for an
  // unspecified one) and the public ones.
  std::vector<WireAddr> own_candidates() const;
  void send_candidates(const EndpointId& peer, Peer& rec, const RealPath& via);
  void on_timer();
  void arm();
  // Tells the user of `a` when its chooser selected another path.
  void follow(Attached& a);
  std::optional<RealPath> path_to(const WireAddr& w) const;
  Peer* peer_record(const EndpointId& id, bool make);

  const std::shared_ptr<PathLayer> paths_;
  const std::shared_ptr<Clock> clock_;
  const Sealer sealer_;
  const std::vector<std::string> relay_urls_;
  const std::function<void()> on_addrs_;
  const ProbeTiming timing_;
  const std::unique_ptr<Alarm> alarm_;

  // Strand only.
  bool stopped_ = false;
  std::uint64_t next_seq_;
  std::uint64_t stun_at_ = 0;
  std::map<TxId, std::size_t> stun_pending_;  // request -> socket
  std::map<EndpointId, Peer> peers_;

  mutable std::mutex mu_;  // a leaf
  std::map<std::size_t, std::vector<IpAddr>> public_;  // by socket
};

}  // namespace mesh::direct
