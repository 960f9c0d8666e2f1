// The path layer: owns an endpoint's UDP sockets, reads datagrams and routes them by
// destination connection id to the connection (or pending attempt) that owns the id, and sends
// each connection's packets over the real path it chose. A connection sees one stable path
// (`ConnPath::stable`), so the real path can later change (relay, direct, another address)
// without QUIC migration. Receive loops run on the layer's strand, which the endpoint's
// connections share, so each datagram is read by its connection in place; send() and the
// route table are safe from any strand.
//
// Shutdown: close() stops the receive loops, waits until they have finished and then closes
// the sockets; sends after that are dropped.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "mesh/address.h"
#include "mesh/result.h"
#include "mesh/settings.h"
#include "path/faults.h"
#include "util/async_condition.h"

namespace mesh {

// One received datagram and where it came from.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  IpAddr remote;
  std::size_t socket = 0;  // index of the receiving socket
};

// A received datagram seen where it lies (in the path layer's receive buffer): valid only
// during the call that hands it over.
struct PacketView {
  std::span<const std::uint8_t> bytes;
  const IpAddr* remote = nullptr;
  std::size_t socket = 0;

  static PacketView of(const Datagram& d) { return {d.bytes, &d.remote, d.socket}; }
  Datagram copy() const {
    return {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), *remote, socket};
  }
};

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

  // Binds `wanted` in order; a required socket that fails fails the whole bind.
  static Result<std::shared_ptr<PathLayer>> bind(asio::any_io_executor executor,
                                                 const std::vector<SocketSpec>& wanted);

  PathLayer(const PathLayer&) = delete;
  PathLayer& operator=(const PathLayer&) = delete;

  // Starts the receive loops.
  void start(Unrouted unrouted);

  // The bound socket addresses, with the chosen ports.
  std::vector<IpAddr> local_addrs() const;

  void add_route(const std::string& cid, std::weak_ptr<PacketSink> sink);
  void remove_route(const std::string& cid);

  // A path to `remote` over a socket of its address family; none when there is no such socket.
  [[nodiscard]] bool make_path(const IpAddr& remote, ConnPath& out) const;
  // A path trying each of `remotes` (in order, duplicates collapsed) that a socket of this
  // layer can reach; false when none can.
  [[nodiscard]] bool make_path(const std::vector<IpAddr>& remotes, ConnPath& out) const;
  // The path of a datagram received from `remote` on `socket`.
  void path_of(const Datagram& d, ConnPath& out) const;

  // Sends one datagram; drops it when the socket is closed or its buffer is full (QUIC
  // recovers).
  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes);
  void send(const ConnPath& path, std::span<const std::uint8_t> bytes) {
    if (path.candidates.empty()) {
      send(path.socket, path.remote, bytes);
      return;
    }
    for (const auto& c : path.candidates) send(c.socket, c.remote, bytes);
  }
  // Sends `bytes` as datagrams of `segment` bytes each (the last may be shorter), in one
  // system call with UDP generic segmentation offload where the kernel has it.
  void send_segments(const ConnPath& path, std::span<const std::uint8_t> bytes,
                     std::size_t segment);

  // Most datagrams, and most bytes, one send_segments() call takes: the kernel sends a batch
  // as one UDP datagram of at most 64 KiB before it cuts it up.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxBatchBytes = 65000;

  asio::awaitable<void> close();

  // The strand the receive loops run on. The endpoint's connections run on it as well, so a
  // received datagram reaches its connection in the same handler that read it.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Sends without segmentation offload from now on, as on a kernel without it. For tests.
  void disable_segmentation_offload() { gso_ok_.store(false); }

  // Impairs every datagram sent and received from now on (none: stop). For tests.
  void set_faults(std::optional<FaultPlan> plan);

 private:
  struct Socket {
    explicit Socket(asio::any_io_executor ex) : sock(ex) {}
    asio::ip::udp::socket sock;
    IpAddr local;
  };

  explicit PathLayer(asio::any_io_executor executor);
  // Datagrams bound for one sink, handed over together. The views point into the receive
  // buffer or into `owned` (copies the fault seam made), so a batch is delivered before the
  // buffer is read into again.
  struct Batch {
    std::string dcid;
    std::shared_ptr<PacketSink> sink;
    std::vector<PacketView> packets;
    std::deque<Datagram> owned;
  };
  asio::awaitable<void> receive_loop(std::size_t index);
  void dispatch(const PacketView& p, Batch& batch);
  // Adds `p` to `batch` when it goes to the same sink; otherwise delivers the batch first.
  void route(const PacketView& p, Batch& batch);
  void deliver(Batch& batch);
  void send_now(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes);
  // Sends `bytes` as datagrams of `segment` bytes each with one sendmmsg (no offload).
  void send_each(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
                 std::size_t segment);
  std::shared_ptr<FaultInjector> faults() const;
  // Runs `fn` on the strand after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  asio::strand<asio::any_io_executor> strand_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // fixed after bind
  Unrouted unrouted_;                             // set once by start()
  bool stopping_ = false;                         // strand only

  mutable std::mutex faults_mu_;
  std::shared_ptr<FaultInjector> faults_;

  std::mutex routes_mu_;
  std::unordered_map<std::string, std::weak_ptr<PacketSink>> routes_;

  // Shared by senders, exclusive while the descriptors are closed.
  mutable std::shared_mutex send_mu_;
  bool sockets_closed_ = false;
  std::atomic<bool> gso_ok_{true};  // cleared when the kernel refuses UDP_SEGMENT

  AsyncCondition loops_cond_;  // guards running_loops_
  std::size_t running_loops_ = 0;
};

}  // namespace mesh
