// What the path layer needs of an endpoint's local sockets: their addresses, sending batches of
// datagrams from one of them, handing received datagrams over in batches, and closing. UDP
// sockets in programs (UdpTransport), an in-memory link in tests. Sends are safe from any
// thread; received batches arrive on the strand given to start().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "mesh/address.h"

namespace mesh {

// One received datagram and where it came from.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  IpAddr remote;
  std::size_t socket = 0;  // index of the receiving socket
};

// A received datagram seen where it lies (in the transport's receive buffer): valid only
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

class Transport {
 public:
  // Takes datagrams that arrived together, in order; the views are valid only during the call.
  using Receiver = std::function<void(std::span<const PacketView>)>;

  // Most datagrams, and most bytes, one send() takes: the kernel sends a UDP batch as one
  // datagram of at most 64 KiB before it cuts it up.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxBatchBytes = 65000;

  virtual ~Transport() = default;

  // The local socket addresses, by socket index; fixed once made.
  virtual std::vector<IpAddr> local_addrs() const = 0;

  // Whether datagrams from `socket` to `remote` stay inside this host (loopback), so that they
  // may be far larger than a network path carries (up to kMaxBatchBytes). No by default.
  virtual bool is_host_local(std::size_t socket, const IpAddr& remote) const {
    (void)socket;
    (void)remote;
    return false;
  }

  // What `remote` on this transport stands for as an address the endpoint's user sees: the
  // address itself by default.
  virtual TransportAddr transport_addr(const IpAddr& remote) const { return remote; }

  // Starts handing received datagrams to `receiver`, on `strand`, until close(). Once.
  virtual void start(asio::strand<asio::any_io_executor> strand, Receiver receiver) = 0;

  // Sends `bytes` from `socket` to `remote` as datagrams of `segment` bytes each (the last may
  // be shorter; at most kMaxSegments and kMaxBatchBytes). What cannot be sent (a closed
  // socket, a full buffer) is dropped: QUIC recovers. Any thread.
  virtual void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
                    std::size_t segment) = 0;

  // Stops receiving and closes the sockets; completes once no receiver call is running or will
  // run. Sends after that are dropped.
  virtual asio::awaitable<void> close() = 0;
};

}  // namespace mesh
