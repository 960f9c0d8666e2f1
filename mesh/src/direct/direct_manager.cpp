// Address discovery, candidate exchange, probes and path choice of one endpoint.
#include "direct/direct_manager.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "direct/stun.h"
#include "direct/wire_addr_ip.h"
#include "relay/relay_link.h"
#include "relay/relay_transport.h"

namespace mesh::direct {

namespace {

// Transaction ids come from libsodium's random generator; the same function serves STUN requests
// here and is handed to each chooser's on_timer to draw probe ids, so an answer can only match a
// request whose id it echoes.
TxId random_tx() {
  TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

// The addresses of the host's interfaces that are up, of `v6`'s family; loopback and IPv6
// link-local ones are left out (a peer elsewhere cannot reach them).
std::vector<asio::ip::address> interface_addrs(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, nothing is returned, so a socket bound to an
  // unspecified address adds no candidates of its own and only the public addresses remain.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sa->sin6_addr.s6_addr, 16, b.begin());
      const asio::ip::address_v6 a(b);
      if (!a.is_link_local()) out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// The alarm is made on the path layer's strand, so on_timer runs there alongside received
// datagrams, attach and detach, which is why strand-only fields need no lock.
DirectManager::DirectManager(std::shared_ptr<PathLayer> paths, std::shared_ptr<Clock> clock,
                             std::span<const std::uint8_t, 32> seed,
                             std::vector<std::string> relay_urls, std::function<void()> on_addrs,
                             ProbeTiming timing)
    : paths_(std::move(paths)),
      clock_(std::move(clock)),
      sealer_(seed),
      relay_urls_(std::move(relay_urls)),
      on_addrs_(std::move(on_addrs)),
      timing_(timing),
      alarm_(clock_->make_alarm(paths_->strand())),
      // Sequence numbers of candidate messages start at the wall time, so they keep growing
      // across restarts of an endpoint with the same key.
      next_seq_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

DirectManager::~DirectManager() = default;

void DirectManager::start() {
  // Posting lets start() be called from any thread; the captured shared pointer keeps the manager
  // alive until the task runs, and the stopped_ check covers a stop() that got there first.
  asio::post(paths_->strand(), [self = shared_from_this()] {
    if (self->stopped_) return;
    self->send_stun();
    self->arm();
  });
}

// Clearing peers_ ends all probing and candidate resends; a STUN resolve still in flight sees
// stopped_ and sends nothing.
void DirectManager::stop() {
  stopped_ = true;
  alarm_->cancel();
  peers_.clear();
}

void DirectManager::send_stun() {
  // The next refresh is due kStunRefresh after this round is started, not after its answers
  // arrive; arm() picks this deadline up.
  stun_at_ = clock_->now() + kStunRefresh;
  if (stun_pending_.size() > 64) stun_pending_.clear();  // servers that never answered
  const auto locals = paths_->local_addrs();
  for (const auto& url : relay_urls_) {
    const auto target = relay::relay_target(url);
    if (!target) continue;
    // One coroutine per relay URL resolves its host, then sends a binding request from every local
    // socket of the server's address family, each with its own transaction id mapped to that
    // socket's index.
    asio::co_spawn(
        paths_->strand(),
        [self = shared_from_this(), target = *target,
         locals]() -> asio::awaitable<void> {
          asio::ip::udp::resolver resolver(self->paths_->strand());
          auto [ec, results] = co_await resolver.async_resolve(
              target.host, std::to_string(target.port),
              asio::experimental::as_tuple(asio::use_awaitable));
          // A failed resolve simply skips this relay until the next refresh.
          if (ec || self->stopped_) co_return;
          for (const auto& r : results) {
            const IpAddr server = r.endpoint();
            for (std::size_t s = 0; s < locals.size(); ++s) {
              if (locals[s].protocol() != server.protocol()) continue;
              const auto tx = random_tx();
              self->stun_pending_[tx] = s;
              self->paths_->send(s, server, stun::binding_request(tx));
            }
          }
        },
        asio::detached);
  }
}

void DirectManager::on_datagram(const PacketView& p) {
  if (stopped_) return;
  if (stun::is_stun(p.bytes)) {
    on_stun(p);
  } else if (is_sealed(p.bytes)) {
    on_sealed(p);
  }
}

void DirectManager::on_stun(const PacketView& p) {
  // A mapping seen through a relay socket describes that socket, not a UDP socket a peer could
  // reach directly.
  if (paths_->is_relay_socket(p.socket)) return;
  const auto r = stun::parse_binding_success(p.bytes);
  if (!r) return;
  const auto it = stun_pending_.find(r->tx);
  // The answer must name a pending transaction and arrive on the socket that sent it; otherwise
  // its mapped address would be credited to the wrong socket, and unsolicited STUN is dropped.
  if (it == stun_pending_.end() || it->second != p.socket) return;
  stun_pending_.erase(it);
  const IpAddr mapped = to_ip(r->mapped);
  bool changed = false;
  {
    // The lock guards public_ only, because public_addrs() reads it from other threads.
    std::lock_guard lock(mu_);
    auto& list = public_[p.socket];
    if (std::find(list.begin(), list.end(), mapped) == list.end()) {
      list.push_back(mapped);
      changed = true;
    }
  }
  if (!changed) return;
  if (on_addrs_) on_addrs_();
  // Peers with relayed connections learn the new candidate.
  for (auto& [id, rec] : peers_) {
    // selected() has a value here because every chooser was built with the relay path and falls
    // back to it; the candidates go over whatever path the first connection uses.
    if (!rec.conns.empty()) send_candidates(id, rec, rec.conns.front().chooser.selected().value());
  }
}

std::vector<IpAddr> DirectManager::public_addrs() const {
  std::lock_guard lock(mu_);
  std::vector<IpAddr> out;
  for (const auto& [s, list] : public_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Candidates are deduplicated in wire form and capped at kMaxCandidates; public addresses are
// appended last, so they are the first cut when the cap is hit.
std::vector<WireAddr> DirectManager::own_candidates() const {
  std::vector<WireAddr> out;
  auto add = [&out](const IpAddr& a) {
    const auto w = to_wire(a);
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  };
  for (const auto& local : paths_->local_addrs()) {
    // For a socket bound to the wildcard address, each interface address of its family is offered
    // with the socket's port.
    if (local.address().is_unspecified()) {
      for (const auto& a : interface_addrs(local.address().is_v6())) add(IpAddr(a, local.port()));
    } else {
      add(local);
    }
  }
  for (const auto& a : public_addrs()) add(a);
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

void DirectManager::send_candidates(const EndpointId& peer, Peer& rec, const RealPath& via) {
  rec.resend_at = clock_->now() + kCandidatesResend;
  // Every send, including resends, takes a fresh sequence number, so the peer accepts each one as
  // newer than the last; an empty seal result sends nothing.
  const auto bytes = sealer_.seal(peer, Candidates{next_seq_++, own_candidates()});
  if (!bytes.empty()) paths_->send(via.socket, via.remote, bytes);
}

std::optional<RealPath> DirectManager::path_to(const WireAddr& w) const {
  const IpAddr remote = to_ip(w);
  // Relay addresses and port 0 are refused, so a peer's candidate list can never send probes to
  // the relay or to an unusable port.
  if (relay::RelayTransport::is_relay_remote(remote) || remote.port() == 0) return std::nullopt;
  ConnPath p;
  // The path layer picks the local socket for the remote; a path that would leave through a relay
  // socket is not a direct path and is refused.
  if (!paths_->make_path(remote, p) || paths_->is_relay_socket(p.socket)) return std::nullopt;
  return RealPath{p.socket, remote};
}

DirectManager::Peer* DirectManager::peer_record(const EndpointId& id, bool make) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return &it->second;
  if (!make) return nullptr;
  // Eviction removes the first record without connections in key order; when every record has a
  // connection, no new peer is recorded.
  if (peers_.size() >= kMaxPeers) {
    // Drop a peer that has no connection here: candidates sent ahead of a handshake that
    // never finished.
    for (auto i = peers_.begin(); i != peers_.end(); ++i) {
      if (i->second.conns.empty()) {
        peers_.erase(i);
        break;
      }
    }
    if (peers_.size() >= kMaxPeers) return nullptr;
  }
  return &peers_[id];
}

void DirectManager::on_sealed(const PacketView& p) {
  auto opened = sealer_.open(p.bytes);
  // Our own sealed messages, should they come back to us, are dropped.
  if (!opened || opened->from == sealer_.id()) return;
  const RealPath from{p.socket, *p.remote};
  const auto now = clock_->now();
  if (const auto* c = std::get_if<Candidates>(&opened->message)) {
    auto* rec = peer_record(opened->from, true);
    // Example: after sequence 11 was taken, a message carrying 10 or 11 is dropped here and the
    // stored candidates stay.
    if (!rec || (rec->last_seq && c->seq <= *rec->last_seq)) return;  // a replay, or older
    rec->last_seq = c->seq;
    // A new list replaces the old one whole; addresses path_to refuses are skipped silently.
    rec->candidates.clear();
    for (const auto& w : c->addrs) {
      if (auto path = path_to(w)) rec->candidates.push_back(*path);
    }
    for (auto& a : rec->conns) {
      // Each chooser drops paths that are no longer listed and schedules new ones at once; arm()
      // then wakes the timer for those probes.
      a.chooser.set_candidates(rec->candidates, now);
      follow(a);
    }
    arm();
    return;
  }
  auto* rec = peer_record(opened->from, false);
  // Probes and answers are ignored for peers that only have stored candidates and no attached
  // connection.
  if (!rec || rec->conns.empty()) return;  // only peers with a connection here are answered
  if (const auto* probe = std::get_if<Probe>(&opened->message)) {
    // The answer goes back where the probe came from and is no larger than the probe.
    const auto bytes = sealer_.seal(opened->from, Answer{probe->tx, to_wire(*p.remote)});
    if (!bytes.empty()) paths_->send(p.socket, *p.remote, bytes);
    return;
  }
  // A sealed message that is neither Candidates nor Probe is taken as an Answer.
  const auto& answer = std::get<Answer>(opened->message);
  for (auto& a : rec->conns) {
    // Each connection's chooser accepts the answer only if the transaction belongs to a probe it
    // sent on this exact socket and remote pair.
    if (a.chooser.on_answer(answer.tx, from, now)) follow(a);
  }
  arm();
}

void DirectManager::attach(std::weak_ptr<PathUser> user, const EndpointId& peer,
                           const RealPath& relay) {
  if (stopped_) return;
  auto* rec = peer_record(peer, true);
  if (!rec) return;
  // in_use starts at the relay path, so follow() calls use_path only once the chooser picks
  // something else.
  Attached a{std::move(user), PathChooser(relay, timing_), relay};
  a.chooser.set_candidates(rec->candidates, clock_->now());
  rec->conns.push_back(std::move(a));
  // Candidates go out over the relay at once, and on_timer sends any probes already due and
  // re-arms the alarm.
  send_candidates(peer, *rec, relay);
  on_timer();
}

void DirectManager::detach(const std::weak_ptr<PathUser>& user) {
  const auto same_owner = [&user](const Attached& a) {
    // Owners are compared rather than pointers, so an entry matches even after its user has
    // expired.
    return !a.user.owner_before(user) && !user.owner_before(a.user);
  };
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    auto& conns = it->second.conns;
    const auto n = conns.size();
    std::erase_if(conns, same_owner);
    if (conns.size() != n) {
      // Dropping the last connection drops the peer record too, together with its candidates and
      // last sequence number.
      if (conns.empty()) peers_.erase(it);
      // A user is attached at most once, so the search stops at the first record that held it; an
      // unknown user leaves every record as it was.
      return;
    }
  }
}

void DirectManager::follow(Attached& a) {
  const auto sel = a.chooser.selected();
  // in_use advances even when the user is gone, so use_path is not retried for the same path.
  if (!sel || *sel == a.in_use) return;
  a.in_use = *sel;
  if (auto u = a.user.lock()) u->use_path(*sel);
}

void DirectManager::on_timer() {
  if (stopped_) return;
  const auto now = clock_->now();
  if (now >= stun_at_) send_stun();
  for (auto& [id, rec] : peers_) {
    if (rec.conns.empty()) continue;
    for (auto& a : rec.conns) {
      // The chooser returns the probes now due, with ids drawn from random_tx; each is sealed to
      // the peer and sent on its own path.
      for (const auto& probe : a.chooser.on_timer(now, random_tx)) {
        const auto bytes = sealer_.seal(id, Probe{probe.tx});
        if (!bytes.empty()) paths_->send(probe.path.socket, probe.path.remote, bytes);
      }
      follow(a);
    }
    // Candidates again while the peer has not reached us directly (a lost or early message).
    auto& first = rec.conns.front();
    // The resend follows the first connection only and stops once that connection is on a direct
    // path.
    if (now >= rec.resend_at && !first.chooser.direct_selected() && first.chooser.selected()) {
      send_candidates(id, rec, *first.chooser.selected());
    }
  }
  arm();
}

void DirectManager::arm() {
  if (stopped_) return;
  // The wake-up is the earliest of the STUN refresh, every chooser's deadline and the resend time
  // of each peer that has connections.
  std::uint64_t at = stun_at_;
  for (const auto& [id, rec] : peers_) {
    for (const auto& a : rec.conns) at = std::min(at, a.chooser.next_deadline());
    if (!rec.conns.empty()) at = std::min(at, rec.resend_at);
  }
  // The alarm holds the manager weakly, so a pending wake-up does not keep it alive.
  alarm_->arm(at, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

}  // namespace mesh::direct
