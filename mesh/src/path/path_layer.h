// The path layer: over an endpoint's transports (its UDP sockets, or an in-memory link in tests,
// and its relay links when it has relays), routes received datagrams by destination connection id to the connection (or pending
// attempt) that owns the id, and sends each connection's packets over the real path it chose.
// A connection sees one stable path (`ConnPath::stable`), so the real path can later change
// (relay, direct, another address) without QUIC migration. Received datagrams are handed over
// on the layer's strand, which the endpoint's connections share, so each datagram is read by
// its connection in place; send() and the route table are safe from any strand.
//
// Shutdown: close() closes the transport, which then hands over nothing more; sends after that
// are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "mesh/address.h"
#include "path/relay_paths.h"
#include "path/transport.h"

namespace mesh {

// Receives the datagrams routed to the connection ids it registered.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Datagrams that arrived together, in order. Called on the path layer's strand, which every
  // connection of the endpoint runs on too, so a connection reads them at once, without a
  // copy or a hand-off; the views are valid only during the call. Must not block.
  virtual void receive(std::span<const PacketView> packets) = 0;
};

// The route of one connection. `stable` is what ngtcp2 is given and never changes; `socket`
// and `remote` are the real path the packets take. Owned by the connection, which keeps it at
// a fixed address for as long as its ngtcp2 connection lives.
struct ConnPath {
  ngtcp2_path_storage stable{};
  std::size_t socket = 0;
  IpAddr remote;
  // Until one of them answers, a client's packets go to every candidate address of the peer;
  // the first that answers becomes `remote`.
  struct Candidate {
    std::size_t socket;
    IpAddr remote;
  };
  std::vector<Candidate> candidates;
};

class PathLayer : public std::enable_shared_from_this<PathLayer> {
 public:
  // Datagrams whose destination id no route knows.
  using Unrouted = std::function<void(Datagram&&)>;
  // Looks at a received datagram that cannot be a QUIC packet with its fixed bit set (its two
  // top bits are clear) and tells whether it is someone else's (STUN, a sealed direct-path
  // message): if so it hands it over, seen in place during the call, and returns true; if not
  // the layer routes it like QUIC. Called on the strand; must not block.
  using Classifier = std::function<bool(const PacketView&)>;

  // A layer over `transport` (IP sockets) and `relays` (none without relays), which it owns
  // from now on, passing datagrams through `classify` (none: every datagram is QUIC) first.
  // The relay transport must have been made for socket index transport->local_addrs().size().
  static std::shared_ptr<PathLayer> make(asio::any_io_executor executor,
                                         std::shared_ptr<Transport> transport,
                                         std::shared_ptr<RelayPaths> relays = nullptr,
                                         Classifier classify = nullptr);

  PathLayer(const PathLayer&) = delete;
  PathLayer& operator=(const PathLayer&) = delete;

  // Starts handing received datagrams over.
  void start(Unrouted unrouted);

  // The bound IP socket addresses, with the chosen ports.
  std::vector<IpAddr> local_addrs() const;

  // The relay transport, or none.
  RelayPaths* relays() const { return relays_.get(); }
  // The remote address standing for `id` through the relay `url`, for make_path(); none when
  // `url` is not one of the endpoint's relays.
  std::optional<IpAddr> relay_remote(const std::string& url, const EndpointId& id) const;
  // What a datagram's (socket, remote) is as a transport address: a relay address for the
  // relay socket, else the IP socket address.
  TransportAddr transport_addr(std::size_t socket, const IpAddr& remote) const;
  bool is_relay_socket(std::size_t socket) const { return relays_ && socket == ip_count_; }
  // Whether every datagram of `path` (each candidate's too) stays inside this host.
  bool is_host_local(const ConnPath& path) const;

  void add_route(const std::string& cid, std::weak_ptr<PacketSink> sink);
  void remove_route(const std::string& cid);

  // A path to `remote` over a socket of its address family (the relay socket for an address of
  // relay_remote()); none when there is no such socket.
  [[nodiscard]] bool make_path(const IpAddr& remote, ConnPath& out) const;
  // A path trying each of `remotes` (in order, duplicates collapsed) that a socket of this
  // layer can reach; false when none can.
  [[nodiscard]] bool make_path(const std::vector<IpAddr>& remotes, ConnPath& out) const;
  // The path of a datagram received from `remote` on `socket`.
  void path_of(const Datagram& d, ConnPath& out) const;

  // Sends one datagram; drops it when the socket is closed or its buffer is full (QUIC
  // recovers).
  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes) {
    transport_for(socket).send(socket, remote, bytes, bytes.size());
  }
  void send(const ConnPath& path, std::span<const std::uint8_t> bytes) {
    send_segments(path, bytes, bytes.size());
  }
  // Sends `bytes` as datagrams of `segment` bytes each (the last may be shorter), in one
  // system call with UDP generic segmentation offload where the kernel has it.
  void send_segments(const ConnPath& path, std::span<const std::uint8_t> bytes,
                     std::size_t segment);

  // Most datagrams, and most bytes, one send_segments() call takes.
  static constexpr std::size_t kMaxSegments = Transport::kMaxSegments;
  static constexpr std::size_t kMaxBatchBytes = Transport::kMaxBatchBytes;

  asio::awaitable<void> close();

  // The strand received datagrams are handed over on. The endpoint's connections run on it as
  // well, so a received datagram reaches its connection in the same handler that read it.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // The transport under this layer. For tests.
  Transport& transport() const { return *transport_; }

 private:
  PathLayer(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
            std::shared_ptr<RelayPaths> relays, Classifier classify);
  Transport& transport_for(std::size_t socket) const;
  // The socket that reaches `remote`, if any.
  std::optional<std::size_t> socket_for(const IpAddr& remote) const;
  // Datagrams bound for one sink, handed over together. The views point into the transport's
  // receive buffer, so a batch is delivered before the transport's call returns.
  struct Batch {
    std::string dcid;
    std::shared_ptr<PacketSink> sink;
    std::vector<PacketView> packets;
  };
  // Routes what the transport received together (on the strand).
  void receive(std::span<const PacketView> packets);
  // Adds `p` to `batch` when it goes to the same sink; otherwise delivers the batch first.
  void route(const PacketView& p, Batch& batch);
  void deliver(Batch& batch);

  asio::strand<asio::any_io_executor> strand_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<RelayPaths> relays_;
  const std::size_t ip_count_;        // IP sockets: indexes below it; the relay socket is next
  const std::vector<IpAddr> locals_;  // the transports', fixed
  const Classifier classify_;
  Unrouted unrouted_;                 // set once by start()
  Batch batch_;                       // strand only: reused for every received batch

  std::mutex routes_mu_;
  std::unordered_map<std::string, std::weak_ptr<PacketSink>> routes_;
};

}  // namespace mesh
