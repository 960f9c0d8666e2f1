// The STUN binding responder of lorquin-relay.
#include "stun_responder.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "direct/stun.h"
#include "direct/wire_addr_ip.h"

namespace relay_server {

// Opens, binds and sets non-blocking mode, skipping each step after the first error, which becomes
// the Result's error; the local socket is then closed by its destructor.
mesh::Result<std::shared_ptr<StunResponder>> StunResponder::start(
    asio::any_io_executor executor, asio::ip::udp::endpoint listen) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(listen.protocol(), ec);
  if (!ec) socket.bind(listen, ec);
  // An answer that finds the send buffer full is dropped rather than waited for.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  auto self = std::shared_ptr<StunResponder>(new StunResponder(std::move(socket)));
  // The coroutine receives its own copy of `self`, so the responder lives on after the caller
  // drops the returned pointer.
  asio::co_spawn(self->socket_.get_executor(), self->run(self), asio::detached);
  return self;
}

StunResponder::StunResponder(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), local_(socket_.local_endpoint()) {}

void StunResponder::stop() {
  // Closing is posted to the socket's executor, the one the receive loop runs on; the captured
  // pointer keeps the object alive until the close runs.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::error_code ec;
    self->socket_.close(ec);
  });
}

asio::awaitable<void> StunResponder::run(std::shared_ptr<StunResponder> /*self*/) {
  // One byte past kMaxRequest, so a longer datagram reaches the parser as more than kMaxRequest
  // bytes.
  std::array<std::uint8_t, mesh::direct::stun::kMaxRequest + 1> buf{};
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive_from(
        asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
    if (ec) continue;  // an ICMP error of an earlier answer, or a truncated datagram
    const auto tx = mesh::direct::stun::parse_binding_request(std::span(buf.data(), n));
    if (!tx) continue;
    const auto answer = mesh::direct::stun::binding_success(*tx, mesh::direct::to_wire(from));
    std::error_code send_ec;
    // A failed send, including one that would block, is ignored and the loop waits for the next
    // datagram.
    socket_.send_to(asio::buffer(answer), from, 0, send_ec);
  }
}

}  // namespace relay_server
