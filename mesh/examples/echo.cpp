// The library's public API in one small program: two endpoints on 127.0.0.1 with fresh keys; the
// client dials the server by its id and address, sends a message on one bidirectional stream
// and reads it back from the server's echo; then both close. One thread runs everything.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "mesh/address.h"
#include "mesh/connection.h"
#include "mesh/endpoint.h"
#include "mesh/result.h"
#include "mesh/settings.h"
#include "mesh/stream.h"

namespace {

constexpr const char* kAlpn = "lorquin/echo/1";
constexpr std::string_view kMessage = "hello over QUIC";
constexpr std::size_t kReadBytes = 4096;

// One required UDP socket on 127.0.0.1 (the system picks the port) and a fresh identity.
mesh::EndpointSettings loopback_settings() {
  return mesh::EndpointSettings{
      .secret_key = mesh::SecretKey::generate(),
      .alpns = {kAlpn},
      .hooks = nullptr,  // no checks: every attempt and connect is let through
      .sockets = {{mesh::IpAddr(asio::ip::address_v4::loopback(), 0), /*required=*/true}},
      .relay_urls = {},
      .local_network = std::nullopt,
      .transport = {},
  };
}

bool fail(const char* who, const char* what, const std::error_code& ec) {
  std::printf("%s: %s failed: %s\n", who, what, ec.message().c_str());
  return false;
}

// Writes all of `bytes`: a write may take only part of them while flow control holds data back.
asio::awaitable<std::error_code> write_all(mesh::SendStream& send,
                                           std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    mesh::Result<std::size_t> n = co_await send.write(bytes);
    if (!n) co_return n.error();
    bytes = bytes.subspan(*n);
  }
  co_return std::error_code();
}

// Accepts one connection and echoes its first bidirectional stream, then waits for the client
// to close the connection.
asio::awaitable<bool> serve_one(mesh::Endpoint server) {
  std::optional<mesh::Incoming> incoming = co_await server.accept();
  if (!incoming) co_return fail("server", "accept", mesh::Errc::kEndpointClosed);
  mesh::Result<mesh::Handshake> handshake = std::move(*incoming).accept();
  if (!handshake) co_return fail("server", "handshake", handshake.error());
  mesh::Result<mesh::Connection> conn = co_await handshake->wait();
  if (!conn) co_return fail("server", "handshake", conn.error());
  std::printf("server: connection from %s\n", conn->remote_id().short_hex().c_str());

  mesh::Result<mesh::BiStream> stream = co_await conn->accept_bi();
  if (!stream) co_return fail("server", "accept_bi", stream.error());
  std::size_t echoed = 0;
  for (;;) {
    mesh::Result<std::vector<std::uint8_t>> chunk = co_await stream->recv.read(kReadBytes);
    if (!chunk) co_return fail("server", "read", chunk.error());
    if (chunk->empty()) break;  // the client finished its half
    if (auto ec = co_await write_all(stream->send, *chunk)) co_return fail("server", "write", ec);
    echoed += chunk->size();
  }
  stream->send.finish();
  std::printf("server: echoed %zu bytes\n", echoed);

  const mesh::CloseCause cause = co_await conn->closed();
  std::printf("server: the client closed the connection with code %llu\n",
              static_cast<unsigned long long>(cause.code));
  co_return cause.kind == mesh::CloseCause::Kind::kPeerApplicationClose;
}

// Dials `server`, sends kMessage on a new stream, reads the echo, closes the connection.
asio::awaitable<bool> echo_once(mesh::Endpoint client, mesh::PeerAddr server) {
  mesh::Result<mesh::Handshake> handshake = co_await client.connect(std::move(server), kAlpn, {});
  if (!handshake) co_return fail("client", "connect", handshake.error());
  mesh::Result<mesh::Connection> conn = co_await handshake->wait();
  if (!conn) co_return fail("client", "handshake", conn.error());
  std::printf("client: connected to %s with %s\n", conn->remote_id().short_hex().c_str(),
              conn->alpn().c_str());

  mesh::Result<mesh::BiStream> stream = co_await conn->open_bi();
  if (!stream) co_return fail("client", "open_bi", stream.error());
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(kMessage.data()),
                                 kMessage.size());
  if (auto ec = co_await write_all(stream->send, message)) co_return fail("client", "write", ec);
  stream->send.finish();
  std::printf("client: sent \"%.*s\"\n", static_cast<int>(kMessage.size()), kMessage.data());

  std::string echo;
  for (;;) {
    mesh::Result<std::vector<std::uint8_t>> chunk = co_await stream->recv.read(kReadBytes);
    if (!chunk) co_return fail("client", "read", chunk.error());
    if (chunk->empty()) break;
    echo.append(chunk->begin(), chunk->end());
  }
  std::printf("client: read back \"%s\"\n", echo.c_str());
  conn->close(0, "done");
  co_return echo == kMessage;
}

asio::awaitable<bool> run(asio::any_io_executor executor) {
  mesh::Result<mesh::Endpoint> server = co_await mesh::Endpoint::bind(executor, loopback_settings());
  if (!server) co_return fail("server", "bind", server.error());
  mesh::Result<mesh::Endpoint> client = co_await mesh::Endpoint::bind(executor, loopback_settings());
  if (!client) co_return fail("client", "bind", client.error());
  std::printf("server: %s listening on 127.0.0.1:%u\n", server->public_key().short_hex().c_str(),
              static_cast<unsigned>(server->local_addrs().front().port()));

  // The client needs the server's id (it checks that the server proves this key) and where to
  // send its packets; no relay here.
  mesh::PeerAddr peer{server->public_key(), std::nullopt, server->local_addrs()};
  using namespace asio::experimental::awaitable_operators;
  const auto [served, echoed] = co_await (serve_one(*server) && echo_once(*client, peer));

  co_await client->close();
  co_await server->close();
  std::printf("both endpoints closed\n");
  co_return served && echoed;
}

}  // namespace

int main() {
  asio::io_context io;
  auto outcome = asio::co_spawn(io, run(io.get_executor()), asio::use_future);
  io.run();  // returns once both endpoints are closed and nothing is left to do
  const bool ok = outcome.get();
  std::printf("%s\n", ok ? "echo example: ok" : "echo example: FAILED");
  return ok ? 0 : 1;
}
