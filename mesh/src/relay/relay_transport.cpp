// Relay links under the Transport seam: address mapping, sends, received batches, home relay.
#include "relay/relay_transport.h"

#include <algorithm>

namespace mesh::relay {
namespace {

// 100::/64 is the discard-only prefix (RFC 6666): never the address of a real peer.
IpAddr address_of(std::uint64_t n) {
  // Bytes 1 to 7 stay zero and `n` goes big-endian into bytes 8 to 15. For example, n = 258 puts
  // 0x01 in byte 14 and 0x02 in byte 15. Every address made here carries port 1.
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return IpAddr(asio::ip::address_v6(b), 1);
}

// Reads bytes 8 to 15 back big-endian, the inverse of address_of for any n. The prefix bytes are
// not looked at, so callers check is_relay_remote first.
std::uint64_t number_of(const IpAddr& a) {
  const auto b = a.address().to_v6().to_bytes();
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | b[static_cast<std::size_t>(i)];
  return n;
}

}  // namespace

std::shared_ptr<RelayTransport> RelayTransport::make(const std::vector<std::string>& urls,
                                                     const SecretKey& key, std::size_t socket,
                                                     std::shared_ptr<Clock> clock) {
  auto creds = client_credentials();
  if (!creds) {
    // Trust nothing rather than fail the bind: no relay is used until the trust store is fixed.
    gnutls_certificate_credentials_t raw = nullptr;
    gnutls_certificate_allocate_credentials(&raw);
    creds = TlsCredentials(raw);
  }
  // The context is built with a key made from the seed of `key`, and the dialer takes ownership of
  // the credentials.
  return make(urls, socket,
              std::make_shared<LinkContext>(LinkContext{SecretKey::from_seed(key.seed()),
                                                        std::move(clock),
                                                        tls_dialer(std::move(*creds)), {}}));
}

std::shared_ptr<RelayTransport> RelayTransport::make(const std::vector<std::string>& urls,
                                                     std::size_t socket,
                                                     std::shared_ptr<const LinkContext> context) {
  // The constructor is private, so std::make_shared cannot reach it and `new` is used.
  std::shared_ptr<RelayTransport> t(new RelayTransport(socket, std::move(context)));
  for (const auto& u : urls) {
    auto target = relay_target(u);
    // URLs that relay_target rejects get no link, so link indexes count only accepted URLs. Each
    // link's index is its position in links_, which send, relay_addr and connected rely on.
    if (!target) continue;
    t->links_.push_back(
        std::make_shared<RelayLink>(t->links_.size(), std::move(*target), t->context_));
  }
  return t;
}

RelayTransport::RelayTransport(std::size_t socket, std::shared_ptr<const LinkContext> context)
    : socket_(socket), context_(std::move(context)) {}

const IpAddr* RelayTransport::map_locked(std::size_t index, const EndpointId& id) {
  auto it = addrs_.find({index, id});
  if (it != addrs_.end()) return &it->second;
  // Once kMaxPeers pairs exist, a new pair gets no address, while pairs already mapped keep
  // resolving.
  if (addrs_.size() >= kMaxPeers) return nullptr;
  // Numbers start at 1 because 0 is the local address. Nothing is ever erased, so the size grows
  // by one per insert and the third new pair gets n = 3, unique for the transport's life.
  const std::uint64_t n = addrs_.size() + 1;
  peers_.emplace(n, Peer{index, id});
  // The pointer refers into a std::map node, which stays put because entries are never removed.
  // on_datagrams keeps it in last_remote_ across batches.
  return &addrs_.emplace(std::make_pair(index, id), address_of(n)).first->second;
}

std::optional<IpAddr> RelayTransport::remote_for(const std::string& url, const EndpointId& id) {
  for (const auto& l : links_) {
    // Only the first link with this URL is used, so a duplicate URL's later links never get
    // addresses from here.
    if (l->target().url != url) continue;
    std::lock_guard lock(map_mu_);
    const IpAddr* a = map_locked(
        static_cast<std::size_t>(&l - links_.data()), id);
    if (a) return *a;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RelayAddr> RelayTransport::relay_addr(const IpAddr& remote) const {
  if (!is_relay_remote(remote)) return std::nullopt;
  std::lock_guard lock(map_mu_);
  // A relay-prefix address that was never handed out finds no peer and gives nullopt.
  auto it = peers_.find(number_of(remote));
  if (it == peers_.end()) return std::nullopt;
  return RelayAddr{links_[it->second.index]->target().url, it->second.id};
}

TransportAddr RelayTransport::transport_addr(const IpAddr& remote) const {
  if (auto r = relay_addr(remote)) return *r;
  return remote;
}

std::vector<RelayAddr> RelayTransport::connected(const EndpointId& own) const {
  std::vector<RelayAddr> out;
  std::lock_guard lock(status_mu_);
  // connected_ is already ordered home first, and each relay is reported with the caller's own id.
  for (auto i : connected_) out.push_back(RelayAddr{links_[i]->target().url, own});
  return out;
}

// Number 0 is never given to a peer.
std::vector<IpAddr> RelayTransport::local_addrs() const { return {address_of(0)}; }

void RelayTransport::start(asio::strand<asio::any_io_executor> strand, Receiver receiver) {
  receiver_ = std::move(receiver);
  // Links get a weak pointer, so they do not keep the transport alive.
  for (auto& l : links_) l->start(strand, weak_from_this());
}

void RelayTransport::send(std::size_t, const IpAddr& remote, std::span<const std::uint8_t> bytes,
                          std::size_t segment) {
  if (!is_relay_remote(remote)) return;
  std::optional<Peer> peer;
  {
    std::lock_guard lock(map_mu_);
    auto it = peers_.find(number_of(remote));
    if (it != peers_.end()) peer = it->second;
  }
  if (peer) links_[peer->index]->send(peer->id, bytes, segment);
}

asio::awaitable<void> RelayTransport::close() {
  // Keeps the transport alive across the awaits below.
  auto self = shared_from_this();
  // Every link is asked to close before any is awaited, so no link waits for another to end first.
  for (auto& l : links_) l->close();
  for (auto& l : links_) co_await l->closed();
  {
    std::lock_guard lock(status_mu_);
    connected_.clear();
  }
  receiver_ = nullptr;
}

void RelayTransport::on_link_status(std::size_t) {
  std::vector<LinkStatus> status;
  for (const auto& l : links_) status.push_back(l->status());
  // choose_home is given the previous home so it can keep it.
  home_ = choose_home(status, home_);
  std::vector<std::size_t> list;
  if (home_) list.push_back(*home_);
  for (std::size_t i = 0; i < status.size(); ++i) {
    // The home relay appears once, at the front.
    if (status[i].connected && home_ != i) list.push_back(i);
  }
  {
    std::lock_guard lock(status_mu_);
    // An unchanged list raises no callback.
    if (list == connected_) return;
    connected_ = std::move(list);
  }
  if (on_change_) on_change_();
}

void RelayTransport::on_datagrams(std::size_t index, std::span<const LinkDatagram> datagrams) {
  if (!receiver_) return;
  views_.clear();
  {
    std::lock_guard lock(map_mu_);
    for (const auto& d : datagrams) {
      // Checking that an id is a curve point costs more than the rest of a datagram's way:
      // a run of datagrams from one peer is looked up once.
      if (!last_remote_ || last_index_ != index ||
          !std::equal(d.from.begin(), d.from.end(), last_from_.begin())) {
        const auto id = EndpointId::from_bytes(d.from);
        // An id that is not valid, or a new peer beyond kMaxPeers, leaves last_remote_ null. That
        // forces the next datagram to be looked up again.
        last_remote_ = id ? map_locked(index, *id) : nullptr;
        last_index_ = index;
        std::copy(d.from.begin(), d.from.end(), last_from_.begin());
        // Datagrams with no address are dropped.
        if (!last_remote_) continue;
      }
      // Each view points at an addrs_ entry.
      views_.push_back(PacketView{d.payload, last_remote_, socket_});
    }
  }
  // The addresses stay where they are: map entries are never removed.
  if (!views_.empty()) receiver_(views_);
}

void RelayTransport::on_peer_gone(std::size_t index, std::span<const std::uint8_t, kIdSize> to) {
  if (!on_peer_gone_) return;
  const auto id = EndpointId::from_bytes(to);
  if (!id) return;
  std::optional<IpAddr> remote;
  {
    // Only peers we sent to have an address; a notice about any other id is not ours.
    std::lock_guard lock(map_mu_);
    auto it = addrs_.find({index, *id});
    if (it != addrs_.end()) remote = it->second;
  }
  // The callback runs after map_mu_ is released.
  if (remote) on_peer_gone_(*remote);
}

}  // namespace mesh::relay
