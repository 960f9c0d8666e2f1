// UDP sockets and packet routing of an endpoint.
#include "path/path_layer.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/detached.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/initial.h"

namespace mesh {
namespace {

// Largest UDP payload read in one go (a GRO batch included).
constexpr std::size_t kReceiveBuffer = 65536;
// Socket send and receive buffer size asked for, in bytes.
constexpr int kSocketBuffer = 4 << 20;
// Messages read per system call; what one call reads is handed over before the next.
constexpr std::size_t kReceiveMessages = 8;

}  // namespace

// The strand's work continues the work that scheduled it: the io_context then keeps it on the
// thread that is already running (a thread-local queue) instead of waking another thread for
// each handler, which would bounce a busy connection between threads.
PathLayer::PathLayer(asio::any_io_executor executor)
    : strand_(asio::make_strand(
          asio::prefer(std::move(executor), asio::execution::relationship.continuation))) {}

Result<std::shared_ptr<PathLayer>> PathLayer::bind(asio::any_io_executor executor,
                                                   const std::vector<SocketSpec>& wanted) {
  std::shared_ptr<PathLayer> layer(new PathLayer(executor));
  for (const auto& want : wanted) {
    auto s = std::make_unique<Socket>(layer->strand_);
    std::error_code ec;
    s->sock.open(want.addr.protocol(), ec);
    if (!ec && want.addr.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(want.addr, ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (!ec) {
      // Coalesced receives where the kernel offers them; without, datagrams come one by one.
      const int fd = s->sock.native_handle();
      const int on = 1;
      (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
      // Room for a full congestion window in flight: the default buffer (about 200 KiB)
      // overflows under bulk transfer and turns into losses. The kernel caps it at rmem_max.
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    if (!ec) s->local = s->sock.local_endpoint(ec);
    if (ec) {
      if (want.required) return Errc::kBindFailed;
      continue;
    }
    layer->sockets_.push_back(std::move(s));
  }
  return layer;
}

void PathLayer::start(Unrouted unrouted) {
  unrouted_ = std::move(unrouted);
  std::lock_guard lock(loops_cond_.mutex());
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    ++running_loops_;
    asio::co_spawn(strand_, receive_loop(i), asio::detached);  // the loop catches everything
  }
}

std::vector<IpAddr> PathLayer::local_addrs() const {
  std::vector<IpAddr> out;
  out.reserve(sockets_.size());
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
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
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i]->local.protocol() != remote.protocol()) continue;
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
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i]->local.protocol() == r.protocol()) {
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
  ngtcp2_path_storage_init(&out.stable, sockets_[d.socket]->local.data(),
                           static_cast<ngtcp2_socklen>(sockets_[d.socket]->local.size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  out.socket = d.socket;
  out.remote = d.remote;
}

void PathLayer::set_faults(std::optional<FaultPlan> plan) {
  std::lock_guard lock(faults_mu_);
  faults_ = plan ? std::make_shared<FaultInjector>(*plan) : nullptr;
}

std::shared_ptr<FaultInjector> PathLayer::faults() const {
  std::lock_guard lock(faults_mu_);
  return faults_;
}

void PathLayer::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
  timer->async_wait([timer, fn = std::move(fn)](std::error_code ec) {
    if (!ec) fn();
  });
}

void PathLayer::send(std::size_t socket, const IpAddr& remote,
                     std::span<const std::uint8_t> bytes) {
  auto faults = this->faults();
  if (!faults) {
    send_now(socket, remote, bytes);
    return;
  }
  for (auto& e : faults->apply(true, std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
    if (e.delay.count() == 0) {
      send_now(socket, remote, e.bytes);
    } else {
      after(e.delay, [self = shared_from_this(), socket, remote, b = std::move(e.bytes)] {
        self->send_now(socket, remote, b);
      });
    }
  }
}

void PathLayer::send_segments(const ConnPath& path, std::span<const std::uint8_t> bytes,
                              std::size_t segment) {
  if (bytes.size() <= segment || !path.candidates.empty() || faults()) {
    for (std::size_t off = 0; off < bytes.size(); off += segment) {
      send(path, bytes.subspan(off, std::min(segment, bytes.size() - off)));
    }
    return;
  }
  if (!gso_ok_.load(std::memory_order_relaxed)) {
    send_each(path.socket, path.remote, bytes, segment);
    return;
  }
  std::shared_lock lock(send_mu_);
  if (sockets_closed_ || path.socket >= sockets_.size()) return;
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(path.remote.data());
  msg.msg_namelen = static_cast<socklen_t>(path.remote.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg16 = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
  if (::sendmsg(sockets_[path.socket]->sock.native_handle(), &msg, MSG_DONTWAIT) >= 0) return;
  const int err = errno;
  if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EMSGSIZE) {
    return;  // dropped (a full buffer), QUIC recovers
  }
  // No segmentation offload here: send them one by one from now on. A batch the kernel finds
  // too long goes out one by one this time only.
  if (err != EMSGSIZE) gso_ok_.store(false, std::memory_order_relaxed);
  lock.unlock();
  send_each(path.socket, path.remote, bytes, segment);
}

void PathLayer::send_each(std::size_t socket, const IpAddr& remote,
                          std::span<const std::uint8_t> bytes, std::size_t segment) {
  std::shared_lock lock(send_mu_);
  if (sockets_closed_ || socket >= sockets_.size()) return;
  std::array<iovec, kMaxSegments> iov{};
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::size_t count = 0;
  for (std::size_t off = 0; off < bytes.size() && count < kMaxSegments; off += segment) {
    iov[count] = {const_cast<std::uint8_t*>(bytes.data() + off),
                  std::min(segment, bytes.size() - off)};
    msghdr& m = msgs[count].msg_hdr;
    m.msg_name = const_cast<sockaddr*>(remote.data());
    m.msg_namelen = static_cast<socklen_t>(remote.size());
    m.msg_iov = &iov[count];
    m.msg_iovlen = 1;
    ++count;
  }
  // Whatever the kernel does not take is dropped, like a single send into a full buffer.
  (void)::sendmmsg(sockets_[socket]->sock.native_handle(), msgs.data(),
                   static_cast<unsigned>(count), MSG_DONTWAIT);
}

void PathLayer::send_now(std::size_t socket, const IpAddr& remote,
                         std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(send_mu_);
  if (sockets_closed_ || socket >= sockets_.size()) return;
  // Plain sendto on the descriptor: safe from any thread, unlike the asio socket object.
  const int fd = sockets_[socket]->sock.native_handle();
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, remote.data(),
                 static_cast<socklen_t>(remote.size()));
}

asio::awaitable<void> PathLayer::receive_loop(std::size_t index) {
  auto self = shared_from_this();
  // Several messages per system call, each a GRO batch where the kernel coalesces.
  // On the heap: a coroutine frame holding the arrays trips a false g++ 12 warning about
  // mismatched operator new/delete in sanitizer builds.
  struct Buffers {
    struct alignas(cmsghdr) Control {
      char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReceiveBuffer * kReceiveMessages);
    std::array<sockaddr_storage, kReceiveMessages> from{};
    std::array<iovec, kReceiveMessages> iov{};
    std::array<Control, kReceiveMessages> control{};
    std::array<mmsghdr, kReceiveMessages> msgs{};
    std::array<IpAddr, kReceiveMessages> remotes{};
  };
  auto buffers = std::make_unique<Buffers>();
  auto& [buf, from, iov, control, msgs, remotes] = *buffers;
  auto& sock = sockets_[index]->sock;
  Batch batch;
  try {
    while (!stopping_) {
      auto [ec] = co_await sock.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      for (;;) {
        for (std::size_t i = 0; i < kReceiveMessages; ++i) {
          iov[i] = {buf.data() + i * kReceiveBuffer, kReceiveBuffer};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = control[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
        }
        const int got = ::recvmmsg(sock.native_handle(), msgs.data(), kReceiveMessages,
                                   MSG_DONTWAIT, nullptr);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EBADF) break;
          continue;  // an ICMP error reported on the socket: nothing to route
        }
        for (int m = 0; m < got; ++m) {
          msghdr& msg = msgs[static_cast<std::size_t>(m)].msg_hdr;
          const auto n = static_cast<std::size_t>(msgs[static_cast<std::size_t>(m)].msg_len);
          const std::uint8_t* base = static_cast<const std::uint8_t*>(msg.msg_iov->iov_base);
          // A GRO batch holds datagrams of `segment` bytes each, the last possibly shorter.
          std::size_t segment = n;
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int gso = 0;
              std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
              if (gso > 0) segment = static_cast<std::size_t>(gso);
            }
          }
          IpAddr& remote = remotes[static_cast<std::size_t>(m)];
          if (msg.msg_namelen > remote.capacity() || segment == 0) continue;
          std::memcpy(remote.data(), msg.msg_name, msg.msg_namelen);
          remote.resize(msg.msg_namelen);
          for (std::size_t off = 0; off < n; off += segment) {
            const std::size_t len = std::min(segment, n - off);
            dispatch(PacketView{{base + off, len}, &remote, index}, batch);
          }
        }
        // The next call reads into the same buffer: hand over what this one read.
        deliver(batch);
        batch.owned.clear();
        if (static_cast<std::size_t>(got) < kReceiveMessages) break;  // drained
      }
      if (!sock.is_open()) break;
    }
  } catch (...) {
    // Routing never throws on purpose; a failure here ends only this socket's loop.
  }
  std::lock_guard lock(loops_cond_.mutex());
  --running_loops_;
  loops_cond_.notify_all();
}

void PathLayer::dispatch(const PacketView& p, Batch& batch) {
  auto faults = this->faults();
  if (!faults) {
    route(p, batch);
    return;
  }
  for (auto& e : faults->apply(false, std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end()))) {
    Datagram copy{std::move(e.bytes), *p.remote, p.socket};
    if (e.delay.count() == 0) {
      batch.owned.push_back(std::move(copy));
      route(PacketView::of(batch.owned.back()), batch);
    } else {
      after(e.delay, [self = shared_from_this(), copy = std::move(copy)] {
        Batch alone;
        self->route(PacketView::of(copy), alone);
        self->deliver(alone);
      });
    }
  }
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
  // The socket objects belong to the strand: stop and cancel there.
  asio::post(strand_, [self] {
    self->stopping_ = true;
    for (auto& s : self->sockets_) {
      std::error_code ec;
      s->sock.cancel(ec);
    }
  });
  co_await loops_cond_.async_wait([p = self.get()] { return p->running_loops_ == 0; },
                                  asio::experimental::as_tuple(asio::use_awaitable));
  // Every loop has ended, so no operation is pending on the strand's sockets.
  std::unique_lock lock(send_mu_);
  sockets_closed_ = true;
  for (auto& s : sockets_) {
    std::error_code ec;
    s->sock.close(ec);
  }
}

}  // namespace mesh
