// Packet routing of an endpoint over its transport.
#include "path/path_layer.h"

#include <algorithm>

#include <asio/execution/relationship.hpp>

#include "quic/initial.h"

namespace mesh {

// The strand's work continues the work that scheduled it: the io_context then keeps it on the
// thread that is already running (a thread-local queue) instead of waking another thread for
// each handler, which would bounce a busy connection between threads.
namespace {

std::vector<IpAddr> all_locals(const Transport& ip, const RelayPaths* relays) {
  auto v = ip.local_addrs();
  if (relays) v.push_back(relays->local_addrs().front());
  return v;
}

}  // namespace

PathLayer::PathLayer(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                     std::shared_ptr<RelayPaths> relays, Classifier classify)
    : strand_(asio::make_strand(
          asio::prefer(std::move(executor), asio::execution::relationship.continuation))),
      transport_(std::move(transport)),
      relays_(std::move(relays)),
      ip_count_(transport_->local_addrs().size()),
      locals_(all_locals(*transport_, relays_.get())),
      classify_(std::move(classify)) {}

std::shared_ptr<PathLayer> PathLayer::make(asio::any_io_executor executor,
                                           std::shared_ptr<Transport> transport,
                                           std::shared_ptr<RelayPaths> relays,
                                           Classifier classify) {
  return std::shared_ptr<PathLayer>(new PathLayer(std::move(executor), std::move(transport),
                                                  std::move(relays), std::move(classify)));
}

void PathLayer::start(Unrouted unrouted) {
  unrouted_ = std::move(unrouted);
  // The transports hold the layer until their close: what they hand over always has a router.
  auto receiver = [self = shared_from_this()](std::span<const PacketView> packets) {
    self->receive(packets);
  };
  transport_->start(strand_, receiver);
  if (relays_) relays_->start(strand_, receiver);
}

std::vector<IpAddr> PathLayer::local_addrs() const {
  return std::vector<IpAddr>(locals_.begin(), locals_.begin() + static_cast<std::ptrdiff_t>(ip_count_));
}

std::optional<IpAddr> PathLayer::relay_remote(const std::string& url,
                                              const EndpointId& id) const {
  if (!relays_) return std::nullopt;
  return relays_->remote_for(url, id);
}

TransportAddr PathLayer::transport_addr(std::size_t socket, const IpAddr& remote) const {
  return transport_for(socket).transport_addr(remote);
}

Transport& PathLayer::transport_for(std::size_t socket) const {
  if (is_relay_socket(socket)) return *relays_;
  return *transport_;
}

std::optional<std::size_t> PathLayer::socket_for(const IpAddr& remote) const {
  if (is_relay_remote(remote)) {
    if (relays_) return ip_count_;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < ip_count_; ++i) {
    if (locals_[i].protocol() == remote.protocol()) return i;
  }
  return std::nullopt;
}

bool PathLayer::is_host_local(const ConnPath& path) const {
  auto local = [this](std::size_t socket, const IpAddr& remote) {
    return transport_for(socket).is_host_local(socket, remote);
  };
  if (path.candidates.empty()) return local(path.socket, path.remote);
  return std::all_of(path.candidates.begin(), path.candidates.end(),
                     [&](const ConnPath::Candidate& c) { return local(c.socket, c.remote); });
}

void PathLayer::add_route(const std::string& cid, std::weak_ptr<PacketSink> sink) {
  std::lock_guard lock(routes_mu_);
  routes_[cid] = std::move(sink);
}

void PathLayer::remove_route(const std::string& cid) {
  std::lock_guard lock(routes_mu_);
  routes_.erase(cid);
}

bool PathLayer::make_path(const IpAddr& remote, ConnPath& out) const {
  const auto socket = socket_for(remote);
  if (!socket) return false;
  Datagram d;
  d.remote = remote;
  d.socket = *socket;
  path_of(d, out);
  return true;
}

bool PathLayer::make_path(const std::vector<IpAddr>& remotes, ConnPath& out) const {
  std::vector<ConnPath::Candidate> candidates;
  for (const auto& r : remotes) {
    bool seen = false;
    for (const auto& c : candidates) seen = seen || c.remote == r;
    if (seen) continue;
    if (const auto socket = socket_for(r)) candidates.push_back({*socket, r});
  }
  if (candidates.empty() || !make_path(candidates.front().remote, out)) return false;
  if (candidates.size() > 1) out.candidates = std::move(candidates);
  return true;
}

void PathLayer::path_of(const Datagram& d, ConnPath& out) const {
  ngtcp2_path_storage_init(&out.stable, locals_[d.socket].data(),
                           static_cast<ngtcp2_socklen>(locals_[d.socket].size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  out.socket = d.socket;
  out.remote = d.remote;
}

void PathLayer::send_segments(const ConnPath& path, std::span<const std::uint8_t> bytes,
                              std::size_t segment) {
  if (path.candidates.empty()) {
    transport_for(path.socket).send(path.socket, path.remote, bytes, segment);
    return;
  }
  for (const auto& c : path.candidates) {
    transport_for(c.socket).send(c.socket, c.remote, bytes, segment);
  }
}

void PathLayer::receive(std::span<const PacketView> packets) {
  for (const auto& p : packets) route(p, batch_);
  deliver(batch_);
}

void PathLayer::route(const PacketView& p, Batch& batch) {
  // A QUIC packet has its top bit (long header) or its fixed bit set, unless its peer clears
  // the fixed bit; only datagrams with both clear go to the classifier, whose messages carry
  // a magic value that such a QUIC packet matches only by a rare accident, which costs QUIC
  // one packet.
  if (classify_ && !p.bytes.empty() && (p.bytes[0] & 0xC0) == 0 && classify_(p)) return;
  const auto dcid = datagram_dcid(p.bytes);
  if (!dcid) return;
  if (batch.sink && *dcid == batch.dcid) {
    batch.packets.push_back(p);
    return;
  }
  deliver(batch);
  std::shared_ptr<PacketSink> sink;
  {
    std::lock_guard lock(routes_mu_);
    batch.dcid.assign(*dcid);
    auto it = routes_.find(batch.dcid);
    if (it != routes_.end()) sink = it->second.lock();
  }
  if (sink) {
    batch.sink = std::move(sink);
    batch.packets.push_back(p);
  } else if (unrouted_) {
    unrouted_(p.copy());
  }
}

void PathLayer::deliver(Batch& batch) {
  if (batch.sink) {
    auto sink = std::move(batch.sink);
    batch.sink.reset();
    sink->receive(batch.packets);
  }
  batch.packets.clear();
}

asio::awaitable<void> PathLayer::close() {
  auto self = shared_from_this();
  co_await transport_->close();
  if (relays_) co_await relays_->close();
}

}  // namespace mesh
