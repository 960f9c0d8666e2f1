// The STUN responder on loopback: a binding request is answered with the address it came from;
// what is not a binding request is not answered.
#include "stun_responder.h"

#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "direct/stun.h"

namespace relay_server {
namespace {

TEST(StunResponder, AnswersBindingRequestsWithTheirSource) {
  asio::io_context io;
  auto responder =
      StunResponder::start(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(responder) << responder.error().message();
  std::thread runner([&io] { io.run(); });

  asio::io_context client_io;
  asio::ip::udp::socket client(client_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto server = (*responder)->local_endpoint();
  const mesh::direct::stun::TxId tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Junk first, then a request: the only answer is the request's, so junk went unanswered.
  client.send_to(asio::buffer(std::string("not stun at all, just bytes")), server);
  auto request = mesh::direct::stun::binding_request(tx);
  request[8] ^= 0xff;  // another transaction, made malformed by a wrong length
  request[3] = 4;
  client.send_to(asio::buffer(request), server);
  client.send_to(asio::buffer(mesh::direct::stun::binding_request(tx)), server);

  std::array<std::uint8_t, 128> buf{};
  asio::ip::udp::endpoint from;
  const auto n = client.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(from, server);
  const auto answer = mesh::direct::stun::parse_binding_success(std::span(buf.data(), n));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->tx, tx);
  const auto local = client.local_endpoint();
  EXPECT_EQ(answer->mapped.port, local.port());
  EXPECT_FALSE(answer->mapped.v6);
  EXPECT_EQ((std::array<std::uint8_t, 4>{answer->mapped.ip[0], answer->mapped.ip[1],
                                          answer->mapped.ip[2], answer->mapped.ip[3]}),
            local.address().to_v4().to_bytes());

  (*responder)->stop();
  runner.join();  // the loop ends once the socket is closed
}

// The answering loop holds the responder from its spawning: the handle may go before the loop
// has run at all.
TEST(StunResponder, OutlivesItsHandleDroppedBeforeItsLoopRuns) {
  asio::io_context io;
  {
    auto responder =
        StunResponder::start(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(responder) << responder.error().message();
  }
  io.poll();  // the loop starts and waits for a datagram; the io_context's end ends it
}

}  // namespace
}  // namespace relay_server
