// The relay server: accepts TLS-over-TCP connections, upgrades them from HTTP/1.1 to the relay
// protocol (PROTOCOL.md), authenticates each client by its Ed25519 key and forwards datagrams
// between authenticated clients by id. Each client runs on its own strand of the server's
// executor (a reader, a writer and a watchdog coroutine); the client table, each client's queue
// and the counters' waiters have their own locks. Lock order: the stats waiters' lock, then the
// table's, then one client's queue lock; nothing else holds two.
//
// Shutdown: stop() closes the listener and every client and completes once every client's
// coroutines have ended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mesh/keys.h"
#include "mesh/result.h"
#include "relay/tls_stream.h"
#include "util/async_condition.h"

namespace relay_server {

struct ServerSettings {
  asio::ip::tcp::endpoint listen;
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key; never logged
  std::string path = "/";  // the relay URL's path, where the upgrade is served
  // Connections, authenticated or not; start() lowers it to what the descriptor limit allows.
  std::size_t max_clients = 10000;
  // Connections not yet past the proof of key from one source address (for IPv6, one /64), so
  // that one address cannot take every connection; more from it are closed at once.
  std::size_t max_unauthenticated_per_address = 64;
  std::size_t queue_bytes = 1 << 20;             // per client, waiting to be written to it
  std::uint64_t rate_bytes_per_second = 64 << 20;  // per client, datagram bytes; 0: no limit
  std::uint64_t rate_burst_bytes = 8 << 20;
  std::chrono::milliseconds auth_timeout{5000};   // from accept to an accepted proof of key
  std::chrono::milliseconds idle_timeout{60000};  // nothing received for this long closes
};

// The server's counters, by name: totals since start, except `clients` and `queued_bytes`,
// which are current values.
#define LORQUIN_RELAY_COUNTERS(X)                                                          \
  X(accepted)        /* TCP connections taken */                                           \
  X(refused_full)    /* closed at once: the client limit was reached */                    \
  X(refused_source)  /* closed at once: too many unauthenticated from its address */       \
  X(accept_failed)   /* accepts that failed: the connection went first, or no descriptor */ \
  X(accept_paused)   /* pauses of accepting (100 ms each) for lack of descriptors */         \
  X(authenticated)   /* proofs of key accepted */                                          \
  X(auth_failed)     /* wrong proof, bad upgrade, TLS failure or too late */               \
  X(bad_frames)      /* connections closed for a malformed or unexpected frame */          \
  X(idle_closed)     /* connections closed after the idle timeout */                       \
  X(forwarded)       /* datagrams queued for their destination */                          \
  X(forwarded_bytes) /* their payload bytes */                                             \
  X(dropped_full)    /* datagrams dropped: the destination's queue was full */             \
  X(peer_gone)       /* sends to an id that is not connected */                            \
  X(rate_waits)      /* times a client's reading paused for its rate limit */              \
  X(clients)         /* connections open now */                                            \
  X(queued_bytes)    /* bytes waiting in all clients' queues now (summed by stats()) */

struct ServerStats {
#define LORQUIN_RELAY_FIELD(name) std::uint64_t name = 0;
  LORQUIN_RELAY_COUNTERS(LORQUIN_RELAY_FIELD)
#undef LORQUIN_RELAY_FIELD
};

// Receives each log event: its name and fields (never a secret).
using LogSink = std::function<void(std::string_view event, nlohmann::json fields)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Loads the certificate and key and starts listening. An error when either fails. Clients
  // run on `client_executors` in turn (each on one of them throughout), or on `executor` when
  // there are none. `max_clients` is lowered to what the soft descriptor limit allows, less
  // the server's own descriptors.
  static mesh::Result<std::shared_ptr<Server>> start(
      asio::any_io_executor executor, ServerSettings settings, LogSink log,
      std::vector<asio::any_io_executor> client_executors = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  ServerStats stats() const;
  // Waits until `ready(stats())` holds; re-checked at every change of the counters.
  template <typename Ready>
  asio::awaitable<void> wait_stats(Ready ready);

  // Holds the server from the call on: it may be spawned without another handle.
  asio::awaitable<void> stop() { return stop_holding(shared_from_this()); }

  class Peer;

 private:
  friend class Peer;
  Server(asio::any_io_executor executor, ServerSettings settings, LogSink log,
         mesh::relay::TlsCredentials cred, std::vector<asio::any_io_executor> client_executors);
  // Holds the server (`self`) from its spawning until it ends, at stop.
  asio::awaitable<void> accept_loop(std::shared_ptr<Server> self);
  asio::awaitable<void> stop_holding(std::shared_ptr<Server> self);
  void log(std::string_view event, nlohmann::json fields) const;
  struct Counters {
#define LORQUIN_RELAY_FIELD(name) std::atomic<std::uint64_t> name{0};
    LORQUIN_RELAY_COUNTERS(LORQUIN_RELAY_FIELD)
#undef LORQUIN_RELAY_FIELD
  };
  // Adds `by` to a counter and wakes the stats waiters, if any. Any thread.
  void bump(std::atomic<std::uint64_t> Counters::*field, std::int64_t by = 1);

  // Makes `peer` the client for `id`, closing the one it replaces. False when stopping.
  bool register_peer(const mesh::EndpointId& id, const std::shared_ptr<Peer>& peer);
  void unregister_peer(const mesh::EndpointId& id, const Peer* peer);
  // An id as a send names it: 32 bytes, not checked to be a key.
  using IdBytes = std::array<std::uint8_t, mesh::EndpointId::kSize>;
  // Keyed with a random key of the server's, so clients cannot choose ids that collide.
  struct IdHash {
    std::array<std::uint8_t, 16> key;
    std::size_t operator()(const IdBytes& id) const noexcept;
  };
  std::shared_ptr<Peer> find_peer(const IdBytes& id) const;
  void peer_ended(Peer* peer);
  // Ends `peer`'s count among the unauthenticated connections of its source, once.
  // Requires: table_mu_ held.
  void leave_unauthenticated(Peer& peer);

  const asio::any_io_executor executor_;
  const std::vector<asio::any_io_executor> client_executors_;
  std::size_t next_client_executor_ = 0;  // accept loop only
  const ServerSettings settings_;
  const LogSink log_;
  const mesh::relay::TlsCredentials cred_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;  // on the acceptor's strand
  asio::ip::tcp::endpoint local_;

  mutable std::shared_mutex table_mu_;
  std::unordered_map<IdBytes, std::shared_ptr<Peer>, IdHash> table_;  // authenticated
  std::unordered_map<const Peer*, std::weak_ptr<Peer>> all_;          // every live connection
  bool stopping_ = false;                                              // guarded by table_mu_
  // Connections not yet authenticated, by source (source_key()); guarded by table_mu_.
  std::unordered_map<asio::ip::address, std::size_t> unauthenticated_;

  // Counters are atomics, read and bumped without a lock; a bump takes stats_cond_'s lock to
  // wake waiters only while there are some (both sides use sequentially consistent order, so
  // a waiter either sees the new value or is seen).
  Counters counters_;
  std::atomic<int> stats_waiters_{0};
  mutable mesh::AsyncCondition stats_cond_;  // guards accept_done_; wakes stats waiters
  bool accept_done_ = false;
};

template <typename Ready>
asio::awaitable<void> Server::wait_stats(Ready ready) {
  auto self = shared_from_this();
  ++stats_waiters_;
  co_await stats_cond_.async_wait([p = this, ready] { return ready(p->stats()); },
                                  asio::experimental::as_tuple(asio::use_awaitable));
  --stats_waiters_;
}

}  // namespace relay_server
