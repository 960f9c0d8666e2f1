// The UDP transport's lifetime: a transport whose last handle goes before its receive loops
// have run keeps receiving until close() ends them, and only then goes. Loopback only.
#include "path/udp_transport.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

namespace mesh {
namespace {

TEST(UdpTransport, HandleDroppedBeforeLoopsRunLivesUntilClosed) {
  asio::io_context io;
  auto bound = UdpTransport::bind(
      io.get_executor(), {SocketSpec{IpAddr(asio::ip::address_v4::loopback(), 0), true}});
  ASSERT_TRUE(bound.ok());
  auto transport = std::move(bound).value();
  auto received = std::make_shared<std::vector<std::uint8_t>>();
  transport->start(asio::make_strand(io.get_executor()),
                       [received](std::span<const PacketView> packets) {
                         for (const auto& p : packets) {
                           received->insert(received->end(), p.bytes.begin(), p.bytes.end());
                         }
                       });
  const IpAddr at = transport->local_addrs().at(0);
  std::weak_ptr<UdpTransport> weak = transport;
  transport.reset();  // the last handle goes; nothing has run on the io_context yet

  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<std::uint8_t> hello{'h', 'i'};
  peer.send_to(asio::buffer(hello), at);
  while (received->empty()) ASSERT_EQ(io.run_one(), 1u) << "the receive loop ended";
  EXPECT_EQ(*received, hello);

  auto live = weak.lock();
  ASSERT_TRUE(live) << "the receive loop holds the transport";
  asio::co_spawn(io, live->close(), asio::detached);  // the test checks what close leaves
  live.reset();
  io.run();  // returns once the loops and the close have ended
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace mesh
