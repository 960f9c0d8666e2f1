// How a relay link reaches its relay: a dialer makes one connection per attempt, a byte stream
// that the link speaks the relay protocol over. In programs it is TCP with TLS (tls_dialer()),
// checking the server's certificate; tests give an in-memory stream in virtual time. Every call
// on a connection comes from the link's strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mesh/result.h"
#include "relay/relay_frame.h"
#include "relay/tls_stream.h"

namespace mesh::relay {

// Where a relay URL points.
struct RelayTarget {
  std::string url;   // serialised, as the endpoint's settings give it
  std::string host;  // DNS name or IP address, without brackets
  std::uint16_t port = 443;
  std::string path = "/";
};

// The relay target of a serialised https URL; none for any other URL.
std::optional<RelayTarget> relay_target(const std::string& url);

// One connection to a relay, made unconnected.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // Reaches the relay and sets up the secure channel (for TLS: resolve, TCP connect, handshake
  // with the certificate check). Once.
  virtual asio::awaitable<std::error_code> connect() = 0;
  // Some bytes (at least one); an error at the end (asio::error::eof) or on failure.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  virtual asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes) = 0;
  // What the proof of key signs to bind it to this connection (the TLS exporter output for
  // kExporterLabel); none before connect() has succeeded.
  virtual std::optional<std::array<std::uint8_t, kExporterSize>> exporter() = 0;
  // Ends the connection: waits in progress complete with an error, later calls fail.
  virtual void close() = 0;
};

class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  // A connection to `target` whose waits complete on `strand`. Any thread.
  virtual std::unique_ptr<RelayConnection> make(const RelayTarget& target,
                                                asio::any_io_executor strand) = 0;
};

// Connections over TCP and TLS 1.3 that trust the authorities of `credentials`.
std::shared_ptr<RelayDialer> tls_dialer(TlsCredentials credentials);

}  // namespace mesh::relay
