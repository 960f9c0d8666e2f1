// An endpoint's UDP sockets: batched sends (UDP generic segmentation offload, or sendmmsg where
// the kernel has no offload), batched receives (recvmmsg, each message possibly a GRO batch)
// handed over in place. Receive loops run on the strand given to start(); sends use the
// descriptors directly and are safe from any thread.
//
// Shutdown: close() stops the receive loops, waits until they have finished and then closes
// the sockets; sends after that are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "mesh/address.h"
#include "mesh/result.h"
#include "mesh/settings.h"
#include "path/transport.h"
#include "util/async_condition.h"

namespace mesh {

class UdpTransport final : public Transport, public std::enable_shared_from_this<UdpTransport> {
 public:
  // Binds `wanted` in order; a required socket that fails fails the whole bind.
  static Result<std::shared_ptr<UdpTransport>> bind(asio::any_io_executor executor,
                                                    const std::vector<SocketSpec>& wanted);

  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  std::vector<IpAddr> local_addrs() const override;
  // A loopback address: the kernel carries datagrams up to the loopback MTU (64 KiB).
  bool is_host_local(std::size_t socket, const IpAddr& remote) const override;
  void start(asio::strand<asio::any_io_executor> strand, Receiver receiver) override;
  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
            std::size_t segment) override;
  asio::awaitable<void> close() override;

  // Sends without segmentation offload from now on, as on a kernel without it. For tests.
  void disable_segmentation_offload() { gso_ok_.store(false); }

 private:
  struct Socket {
    explicit Socket(asio::any_io_executor ex) : sock(std::move(ex)) {}
    asio::ip::udp::socket sock;
    IpAddr local;
  };

  UdpTransport() = default;
  // Holds `self` from the spawn on, so the transport outlives the loop even when its last
  // handle goes before the loop's first line runs.
  asio::awaitable<void> receive_loop(std::shared_ptr<UdpTransport> self, std::size_t index);
  // One datagram with sendto.
  void send_one(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes);
  // One sendmsg with UDP_SEGMENT; false when the kernel has no offload for this batch.
  bool send_offloaded(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
                      std::size_t segment);
  // Datagrams of `segment` bytes each with one sendmmsg (no offload).
  void send_each(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
                 std::size_t segment);

  std::vector<std::unique_ptr<Socket>> sockets_;  // fixed after bind
  // Set once by start(); the receiver is dropped once the loops have ended.
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  Receiver receiver_;
  bool stopping_ = false;  // strand only

  // Shared by senders, exclusive while the descriptors are closed.
  mutable std::shared_mutex send_mu_;
  bool sockets_closed_ = false;
  std::atomic<bool> gso_ok_{true};  // cleared when the kernel refuses UDP_SEGMENT

  AsyncCondition loops_cond_;  // guards running_loops_
  std::size_t running_loops_ = 0;
};

}  // namespace mesh
