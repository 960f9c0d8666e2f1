// Packet routing of an endpoint over its transport.
#include "path/path_layer.h"

#include <algorithm>

#include <asio/execution/relationship.hpp>

#include "quic/initial.h"

namespace mesh {

// The strand's work continues the work that scheduled it: the io_context then keeps it on the
// thread that is already running (a thread-local queue) instead of waking another thread for
// each handler, which would bounce a busy connection between threads.
PathLayer::PathLayer(asio::any_io_executor executor, std::shared_ptr<Transport> transport)
    : strand_(asio::make_strand(
          asio::prefer(std::move(executor), asio::execution::relationship.continuation))),
      transport_(std::move(transport)),
      locals_(transport_->local_addrs()) {}

std::shared_ptr<PathLayer> PathLayer::make(asio::any_io_executor executor,
                                           std::shared_ptr<Transport> transport) {
  return std::shared_ptr<PathLayer>(new PathLayer(std::move(executor), std::move(transport)));
}

void PathLayer::start(Unrouted unrouted) {
  unrouted_ = std::move(unrouted);
  // The transport holds the layer until its close: what it hands over always has a router.
  transport_->start(strand_, [self = shared_from_this()](std::span<const PacketView> packets) {
    self->receive(packets);
  });
}

std::vector<IpAddr> PathLayer::local_addrs() const { return locals_; }

void PathLayer::add_route(const std::string& cid, std::weak_ptr<PacketSink> sink) {
  std::lock_guard lock(routes_mu_);
  routes_[cid] = std::move(sink);
}

void PathLayer::remove_route(const std::string& cid) {
  std::lock_guard lock(routes_mu_);
  routes_.erase(cid);
}

bool PathLayer::make_path(const IpAddr& remote, ConnPath& out) const {
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].protocol() != remote.protocol()) continue;
    Datagram d;
    d.remote = remote;
    d.socket = i;
    path_of(d, out);
    return true;
  }
  return false;
}

bool PathLayer::make_path(const std::vector<IpAddr>& remotes, ConnPath& out) const {
  std::vector<ConnPath::Candidate> candidates;
  for (const auto& r : remotes) {
    bool seen = false;
    for (const auto& c : candidates) seen = seen || c.remote == r;
    if (seen) continue;
    for (std::size_t i = 0; i < locals_.size(); ++i) {
      if (locals_[i].protocol() == r.protocol()) {
        candidates.push_back({i, r});
        break;
      }
    }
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
    transport_->send(path.socket, path.remote, bytes, segment);
    return;
  }
  for (const auto& c : path.candidates) transport_->send(c.socket, c.remote, bytes, segment);
}

void PathLayer::receive(std::span<const PacketView> packets) {
  for (const auto& p : packets) route(p, batch_);
  deliver(batch_);
}

void PathLayer::route(const PacketView& p, Batch& batch) {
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
}

}  // namespace mesh
