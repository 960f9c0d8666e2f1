// The shared state behind Endpoint handles: identity, settings, the path layer, pending
// attempts, the live connections and the address watch. A shell, not an I/O-free core: it
// drives the sockets, relays and mDNS around the connections' cores. Fields above `cond_` never change
// after bind; those below it are guarded by cond_.mutex() (the tombstones by their own mutex,
// a leaf). Lock order: a connection never calls into the core while holding its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "crypto/tls.h"
#include "mdns/mdns_service.h"
#include "mesh/endpoint.h"
#include "path/path_layer.h"
#include "quic/conn_context.h"
#include "quic/initial.h"
#include "util/async_condition.h"
#include "util/clock.h"
#include "util/watch.h"

namespace mesh {

// The endpoint's own address set, published as a new entry at each change; watchers want only
// the latest value, so one entry is kept. Ended when the endpoint closes.
class WatchState : public WatchLog<AddrSet> {
 public:
  explicit WatchState(AddrSet initial) : WatchLog(1) {
    std::lock_guard lock(mutex());
    publish_locked(std::move(initial));
  }
};

// An incoming attempt that no one has decided on yet. Retransmitted Initials of the attempt
// are routed here, so they never become attempts of their own.
class AttemptState : public PacketSink {
 public:
  AttemptState(std::shared_ptr<EndpointShell> core, InitialPacket packet, Datagram first);
  ~AttemptState() override;

  // Keeps copies of the attempt's further datagrams (retransmitted Initials) until decided.
  void receive(std::span<const PacketView> packets) override;
  // Takes the buffered datagrams and marks the attempt decided; none when it already was.
  std::optional<std::vector<Datagram>> decide();

  const std::shared_ptr<EndpointShell> core;
  const InitialPacket packet;
  const TransportAddr remote_addr;
  const std::size_t socket;
  const IpAddr remote_ip;

 private:
  std::mutex mu_;
  bool decided_ = false;
  std::vector<Datagram> buffered_;
};

// Connections see it only as their ConnContext.
class EndpointShell : public ConnContext, public std::enable_shared_from_this<EndpointShell> {
 public:
  EndpointShell(asio::any_io_executor executor, EndpointSettings settings,
                std::shared_ptr<TlsIdentity> identity, std::shared_ptr<PathLayer> paths,
                std::shared_ptr<Clock> clock);

  // Binds the UDP sockets of `settings` and makes the endpoint around `identity`, on the
  // steady clock.
  static Result<Endpoint> make_endpoint(asio::any_io_executor executor, EndpointSettings settings,
                                        std::shared_ptr<TlsIdentity> identity);
  // Makes the endpoint over `transport` (its sockets; `settings.sockets` is not used) and
  // `clock`: tests run endpoints over an in-memory link in virtual time with it.
  static Result<Endpoint> make_endpoint(asio::any_io_executor executor, EndpointSettings settings,
                                        std::shared_ptr<TlsIdentity> identity,
                                        std::shared_ptr<Transport> transport,
                                        std::shared_ptr<Clock> clock);

  // The core behind a handle.
  static std::shared_ptr<EndpointShell> of(const Endpoint& endpoint);

  // The unrouted-datagram handler of the path layer (its strand).
  void on_unrouted(Datagram&& d);

  std::optional<std::shared_ptr<AttemptState>> next_attempt_locked();
  asio::awaitable<std::optional<Incoming>> accept();
  Result<Handshake> accept_attempt(std::shared_ptr<AttemptState> attempt);
  void retry_attempt(AttemptState& attempt);
  void refuse_attempt(AttemptState& attempt);
  asio::awaitable<Result<Handshake>> connect(PeerAddr peer, std::string alpn,
                                             std::vector<std::string> further_alpns);

  // Starts the close once; every caller waits until it is done.
  asio::awaitable<void> close();
  void start_close();

  // The connected relays or the public addresses changed: publishes the new address set. On
  // the path layer's strand.
  void relays_changed();
  // A relay reported that the peer behind `remote` is not connected to it: dials that can reach
  // the peer only there fail now. On the relay links' strand.
  void peer_gone(const IpAddr& remote);

  // A connection is gone: forget it. Called on the connection's strand.
  void remove_conn(const ConnState* conn) override;

  // Besides the ConnContext fields (alpns, hooks, transport, identity, paths, clock, direct,
  // reset_secret):
  const asio::any_io_executor executor;
  const EndpointId id;
  const std::vector<std::string> relay_urls;
  const std::optional<LocalNetworkLookup> local_network;
  const std::shared_ptr<WatchState> watch;
  // The local-network lookup, when the settings ask for it; stopped when the endpoint closes.
  const std::shared_ptr<mdns::MdnsService> mdns;
  Secret token_secret{};  // Retry tokens; random per endpoint

 private:
  // Answers that were sent statelessly for a client's destination id, resent when the same
  // Initial comes again instead of making a new attempt of it.
  void add_tombstone(const ngtcp2_cid& dcid, std::vector<std::uint8_t> answer);
  bool answer_tombstone(const std::string& dcid, const Datagram& d);
  // Holds `self` from the spawn on: start_close() may run in the last handle's destructor.
  asio::awaitable<void> run_close(std::shared_ptr<EndpointShell> self);

  AsyncCondition cond_;
  bool closing_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<AttemptState>> queue_;
  std::unordered_map<const ConnState*, std::shared_ptr<ConnState>> conns_;

  std::mutex tomb_mu_;
  StatelessAnswers tombs_;
};

}  // namespace mesh
