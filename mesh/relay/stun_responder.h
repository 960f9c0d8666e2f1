// The relay server's STUN binding responder: on one UDP socket, answers each binding request
// with a success response carrying the address the request came from, so endpoints learn their
// public UDP address (and whether their NAT keeps it across destinations). Stateless: nothing
// is kept per requester, and an answer is at most 44 bytes to a request of at least 20.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "mesh/result.h"

namespace relay_server {

class StunResponder : public std::enable_shared_from_this<StunResponder> {
 public:
  // Binds `listen` and starts answering.
  static mesh::Result<std::shared_ptr<StunResponder>> start(asio::any_io_executor executor,
                                                            asio::ip::udp::endpoint listen);

  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  // Closes the socket; the answering loop ends.
  void stop();

 private:
  explicit StunResponder(asio::ip::udp::socket socket);
  // Holds the responder (`self`) from its spawning until the socket closes.
  asio::awaitable<void> run(std::shared_ptr<StunResponder> self);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
};

}  // namespace relay_server
