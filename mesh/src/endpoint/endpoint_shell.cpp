// The endpoint shell: screening of new attempts, the accept queue, connects and the close.
#include "endpoint/endpoint_shell.h"

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "direct/direct_manager.h"
#include "quic/conn_state.h"
#include "relay/relay_transport.h"

namespace mesh {
namespace {

// Attempts waiting for accept(); more are refused at once.
constexpr std::size_t kMaxQueuedAttempts = 256;
// Initials of one attempt buffered until it is decided.
constexpr std::size_t kMaxBufferedInitials = 4;

// Builds the initial address set, with the local socket addresses only; relays_changed adds relay
// and public addresses later.
AddrSet local_addr_set(const PathLayer& paths) {
  AddrSet set;
  for (const auto& a : paths.local_addrs()) set.emplace_back(a);
  return set;
}

}  // namespace

// remote_addr is initialised from core->paths, so core must stay declared before remote_addr,
// since members are initialised in declaration order.
AttemptState::AttemptState(std::shared_ptr<EndpointShell> c, InitialPacket p, Datagram first)
    : core(std::move(c)),
      packet(std::move(p)),
      remote_addr(core->paths->transport_addr(first.socket, first.remote)),
      socket(first.socket),
      remote_ip(first.remote) {
  // The first datagram is kept so that accepting hands the whole Initial sequence to the
  // connection.
  buffered_.push_back(std::move(first));
}

AttemptState::~AttemptState() = default;

void AttemptState::receive(std::span<const PacketView> packets) {
  std::lock_guard lock(mu_);
  for (const auto& p : packets) {
    // Once the attempt is decided, or four datagrams are held, further retransmissions are dropped
    // instead of growing the buffer.
    if (decided_ || buffered_.size() >= kMaxBufferedInitials) return;
    buffered_.push_back(p.copy());
  }
}

// Only the first caller gets the datagrams; every later one gets none. This lets accept, retry and
// refuse race safely: whoever decides first acts, and the others return early.
std::optional<std::vector<Datagram>> AttemptState::decide() {
  std::lock_guard lock(mu_);
  if (decided_) return std::nullopt;
  decided_ = true;
  return std::move(buffered_);
}

EndpointShell::EndpointShell(asio::any_io_executor ex, EndpointSettings settings,
                             std::shared_ptr<TlsIdentity> tls, std::shared_ptr<PathLayer> layer,
                             std::shared_ptr<Clock> clk)
    : ConnContext(std::move(settings.alpns), std::move(settings.hooks), settings.transport,
                  std::move(tls), std::move(layer), std::move(clk)),
      executor(std::move(ex)),
      id(settings.secret_key.public_key()),
      relay_urls(std::move(settings.relay_urls)),
      local_network(std::move(settings.local_network)),
      watch(std::make_shared<WatchState>(local_addr_set(*paths))),
      mdns(local_network ? mdns::MdnsService::start(executor, clock, id, *local_network,
                                                    paths->local_addrs())
                         : nullptr) {
  randombytes_buf(token_secret.data(), token_secret.size());
  randombytes_buf(reset_secret.data(), reset_secret.size());
}

void EndpointShell::on_unrouted(Datagram&& d) {
  const auto dcid = datagram_dcid(d.bytes);
  // A datagram without a readable destination id is dropped. One whose id has a tombstone gets the
  // stored answer again and does not start an attempt.
  if (!dcid || answer_tombstone(std::string(*dcid), d)) return;
  const ngtcp2_tstamp now = clock->now();
  auto screened = screen_initial(d.bytes, d.remote.data(),
                                 static_cast<ngtcp2_socklen>(d.remote.size()), token_secret, now);
  switch (screened.action) {
    case Screen::kDrop:
      return;
    case Screen::kInvalidToken: {
      auto answer = write_stateless_close(screened.packet, NGTCP2_INVALID_TOKEN);
      if (answer) paths->send(d.socket, d.remote, *answer);
      // The tombstone is stored even when the close could not be written; its empty answer makes
      // later copies of the same Initial be swallowed silently.
      add_tombstone(screened.packet.hd.dcid,
                    std::move(answer).value_or(std::vector<std::uint8_t>{}));
      return;
    }
    case Screen::kNewAttempt:
      break;
  }
  auto attempt =
      std::make_shared<AttemptState>(shared_from_this(), std::move(screened.packet), d);
  {
    std::lock_guard lock(cond_.mutex());
    // Under the lock, so close can't slip in between the check and the push. The route sends the
    // attempt's retransmitted Initials to the attempt.
    if (!closing_ && queue_.size() < kMaxQueuedAttempts) {
      paths->add_route(cid_key(attempt->packet.hd.dcid), attempt);
      queue_.push_back(attempt);
      cond_.notify_all();
      return;
    }
  }
  // Reached when closing or when 256 attempts already wait; the refusal runs after the lock is
  // released.
  refuse_attempt(*attempt);
}

// Needs cond_.mutex() held by the caller.
std::optional<std::shared_ptr<AttemptState>> EndpointShell::next_attempt_locked() {
  if (closing_ || queue_.empty()) return std::nullopt;
  auto a = std::move(queue_.front());
  queue_.pop_front();
  return a;
}

asio::awaitable<std::optional<Incoming>> EndpointShell::accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await cond_.async_wait(
        [p = self.get()] { return p->closing_ || !p->queue_.empty(); },
        asio::experimental::as_tuple(asio::use_awaitable));
    // A failed wait ends accept() like a close does.
    if (ec) co_return std::nullopt;
    std::lock_guard lock(cond_.mutex());
    if (closing_) co_return std::nullopt;
    if (auto a = next_attempt_locked()) co_return Incoming(std::move(*a));
  }
}

Result<Handshake> EndpointShell::accept_attempt(std::shared_ptr<AttemptState> attempt) {
  auto datagrams = attempt->decide();
  // The attempt was already retried or refused, for example by the Incoming's destructor.
  if (!datagrams) return Errc::kAbandoned;
  std::shared_ptr<ConnState> conn;
  {
    std::lock_guard lock(cond_.mutex());
    if (!closing_) {
      conn = std::make_shared<ConnState>(shared_from_this(), /*is_server=*/true);
      // conns_ owns the connection until remove_conn erases it, and run_close waits for it to be
      // empty.
      conns_.emplace(conn.get(), conn);
    }
  }
  if (!conn) {
    paths->remove_route(cid_key(attempt->packet.hd.dcid));
    // The endpoint closed while the attempt waited: the client is refused and its route dropped,
    // so the attempt ends here.
    if (auto answer = write_stateless_close(attempt->packet, NGTCP2_CONNECTION_REFUSED)) {
      paths->send(attempt->socket, attempt->remote_ip, *answer);
    }
    return Errc::kEndpointClosed;
  }
  auto ref = std::make_shared<UserRef>(conn);
  // The connection gets every datagram buffered so far, starting with the first Initial.
  conn->start_server(attempt->packet, attempt->remote_addr, std::move(*datagrams), attempt);
  return Handshake(std::move(conn), std::move(ref));
}

// Retransmissions of the first Initial still carry the old destination id. The tombstone makes
// them get the same Retry, and the route removed here keeps them from reaching the attempt.
void EndpointShell::retry_attempt(AttemptState& attempt) {
  if (!attempt.decide()) return;
  paths->remove_route(cid_key(attempt.packet.hd.dcid));
  auto answer = write_retry(attempt.packet, attempt.remote_ip.data(),
                            static_cast<ngtcp2_socklen>(attempt.remote_ip.size()), token_secret,
                            random_cid(), clock->now());
  if (answer) paths->send(attempt.socket, attempt.remote_ip, *answer);
  add_tombstone(attempt.packet.hd.dcid, std::move(answer).value_or(std::vector<std::uint8_t>{}));
}

// A no-op when the attempt is already decided, so calling it from both the destructor and the
// queue is harmless.
void EndpointShell::refuse_attempt(AttemptState& attempt) {
  if (!attempt.decide()) return;
  paths->remove_route(cid_key(attempt.packet.hd.dcid));
  auto answer = write_stateless_close(attempt.packet, NGTCP2_CONNECTION_REFUSED);
  if (answer) paths->send(attempt.socket, attempt.remote_ip, *answer);
  add_tombstone(attempt.packet.hd.dcid, std::move(answer).value_or(std::vector<std::uint8_t>{}));
}

asio::awaitable<Result<Handshake>> EndpointShell::connect(PeerAddr peer, std::string alpn,
                                                          std::vector<std::string> further) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(cond_.mutex());
    // Checked early so a closing endpoint fails fast without running hooks or mDNS. It is checked
    // again below, since those awaits may take time.
    if (closing_) co_return Errc::kEndpointClosed;
  }
  if (hooks && !co_await hooks->before_connect(peer, alpn)) {
    co_return Errc::kRejectedBeforeConnect;
  }
  // A peer given without direct addresses is looked up on the local network: without a relay
  // either, the connect waits until the lookup finds it (the caller's deadline bounds that).
  if (mdns && peer.direct.empty()) {
    if (peer.relay_url) {
      peer.direct = mdns->lookup(peer.id);
    } else {
      auto found = co_await mdns->resolve(peer.id);
      peer.direct = std::move(found);
    }
  }
  // Direct addresses first, then the relay: until one answers, packets go to all of them.
  std::vector<IpAddr> remotes = std::move(peer.direct);
  if (peer.relay_url) {
    if (auto r = paths->relay_remote(*peer.relay_url, peer.id)) remotes.push_back(*r);
  }
  {
    // make_path only checks that some remote is usable; the probe path itself is thrown away.
    ConnPath probe;
    if (!paths->make_path(remotes, probe)) co_return Errc::kNoUsableAddress;
  }
  std::vector<std::string> offered;
  // The first ALPN given is offered first, followed by the others in their given order.
  offered.push_back(std::move(alpn));
  for (auto& a : further) offered.push_back(std::move(a));
  std::shared_ptr<ConnState> conn;
  {
    std::lock_guard lock(cond_.mutex());
    if (closing_) co_return Errc::kEndpointClosed;
    conn = std::make_shared<ConnState>(self, /*is_server=*/false);
    // Re-checked under the lock: start_close may have run during the awaits above, and a
    // connection added after it would never be closed.
    conns_.emplace(conn.get(), conn);
  }
  auto ref = std::make_shared<UserRef>(conn);
  conn->start_client(peer.id, std::move(remotes), std::move(offered));
  co_return Handshake(std::move(conn), std::move(ref));
}

void EndpointShell::relays_changed() {
  // Order of the set: relay addresses, then local sockets, then public addresses not already
  // present. For example, a public address equal to a local one is listed once.
  AddrSet set;
  if (auto* r = paths->relays()) {
    for (auto& a : r->connected(id)) set.emplace_back(std::move(a));
  }
  for (const auto& a : paths->local_addrs()) set.emplace_back(a);
  if (direct) {
    for (const auto& a : direct->public_addrs()) {
      if (std::find(set.begin(), set.end(), TransportAddr(a)) == set.end()) set.emplace_back(a);
    }
  }
  std::lock_guard lock(watch->mutex());
  // An unchanged set is not published, so watchers aren't woken for nothing.
  if (watch->latest_locked() == set) return;
  watch->publish_locked(std::move(set));
}

void EndpointShell::peer_gone(const IpAddr& remote) {
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lock(cond_.mutex());
    // A snapshot taken under the lock; the connections are told only after it is released. Server
    // connections are skipped.
    for (auto& [p, c] : conns_) {
      if (!c->is_server()) conns.push_back(c);
    }
  }
  for (auto& c : conns) c->peer_gone(remote);
}

void EndpointShell::start_close() {
  std::deque<std::shared_ptr<AttemptState>> attempts;
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lock(cond_.mutex());
    // Only the first caller closes; closing_ also stops new attempts and connections from being
    // registered.
    if (closing_) return;
    closing_ = true;
    attempts.swap(queue_);
    for (auto& [p, c] : conns_) conns.push_back(c);
    // Wakes accept() waiters, which see closing_ and return none.
    cond_.notify_all();
  }
  {
    std::lock_guard lock(watch->mutex());
    // Ends the address watch so its waiters stop.
    watch->end_locked();
  }
  if (mdns) mdns->stop();
  // Attempts taken from the queue are refused outside the cond_ lock.
  for (auto& a : attempts) refuse_attempt(*a);
  // The DirectManager is stopped on the path layer's strand, not on the thread that runs
  // start_close.
  if (direct) asio::post(paths->strand(), [d = direct] { d->stop(); });
  // Each connection later calls remove_conn, which empties conns_ for run_close.
  for (auto& c : conns) c->close(0, "normal", Errc::kEndpointClosed);
  // co_spawn only queues the coroutine, so this works inside the last Handle's destructor too.
  asio::co_spawn(executor, run_close(shared_from_this()), asio::detached);  // cannot fail
}

asio::awaitable<void> EndpointShell::run_close(std::shared_ptr<EndpointShell> self) {
  // The sockets close only after every connection is gone, so closing connections can still send
  // their packets.
  co_await cond_.async_wait([p = self.get()] { return p->conns_.empty(); },
                            asio::experimental::as_tuple(asio::use_awaitable));
  co_await paths->close();
  std::lock_guard lock(cond_.mutex());
  closed_ = true;
  cond_.notify_all();
}

asio::awaitable<void> EndpointShell::close() {
  auto self = shared_from_this();
  start_close();
  // Every caller, the first or a later one, returns once run_close has set closed_.
  co_await cond_.async_wait([p = self.get()] { return p->closed_; },
                            asio::experimental::as_tuple(asio::use_awaitable));
}

void EndpointShell::remove_conn(const ConnState* conn) {
  // Declared before the lock guard, so it is destroyed after the guard, in reverse declaration
  // order. The ConnState destructor therefore runs unlocked.
  std::shared_ptr<ConnState> keep;  // released after the lock
  std::lock_guard lock(cond_.mutex());
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  keep = std::move(it->second);
  conns_.erase(it);
  // Wakes run_close, which waits for conns_ to empty.
  cond_.notify_all();
}

void EndpointShell::add_tombstone(const ngtcp2_cid& dcid, std::vector<std::uint8_t> answer) {
  std::lock_guard lock(tomb_mu_);
  tombs_.add(cid_key(dcid), std::move(answer), clock->now());
}

bool EndpointShell::answer_tombstone(const std::string& dcid, const Datagram& d) {
  std::optional<std::vector<std::uint8_t>> answer;
  {
    std::lock_guard lock(tomb_mu_);
    answer = tombs_.find(dcid, clock->now());
  }
  if (!answer) return false;
  // An empty stored answer means the Initial is swallowed. Sending happens after tomb_mu_ is
  // released.
  if (!answer->empty()) paths->send(d.socket, d.remote, *answer);
  return true;
}

}  // namespace mesh
