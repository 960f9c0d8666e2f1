// UDP sockets of an endpoint: bind, batched sends and receives, close.
#include "path/udp_transport.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mesh {
namespace {

// Largest UDP payload read in one go (a GRO batch included).
constexpr std::size_t kReceiveBuffer = 65536;
// Socket send and receive buffer size asked for, in bytes.
constexpr int kSocketBuffer = 4 << 20;
// Messages read per system call; what one call reads is handed over before the next.
constexpr std::size_t kReceiveMessages = 8;

}  // namespace

Result<std::shared_ptr<UdpTransport>> UdpTransport::bind(asio::any_io_executor executor,
                                                         const std::vector<SocketSpec>& wanted) {
  std::shared_ptr<UdpTransport> t(new UdpTransport());
  for (const auto& want : wanted) {
    auto s = std::make_unique<Socket>(executor);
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
    t->sockets_.push_back(std::move(s));
  }
  return t;
}

std::vector<IpAddr> UdpTransport::local_addrs() const {
  std::vector<IpAddr> out;
  out.reserve(sockets_.size());
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
}

bool UdpTransport::is_host_local(std::size_t socket, const IpAddr& remote) const {
  return socket < sockets_.size() && remote.address().is_loopback();
}

void UdpTransport::start(asio::strand<asio::any_io_executor> strand, Receiver receiver) {
  strand_.emplace(std::move(strand));
  receiver_ = std::move(receiver);
  std::lock_guard lock(loops_cond_.mutex());
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    ++running_loops_;
    // The loop catches everything.
    asio::co_spawn(*strand_, receive_loop(shared_from_this(), i), asio::detached);
  }
}

void UdpTransport::send(std::size_t socket, const IpAddr& remote,
                        std::span<const std::uint8_t> bytes, std::size_t segment) {
  if (bytes.size() <= segment) {
    send_one(socket, remote, bytes);
    return;
  }
  if (gso_ok_.load(std::memory_order_relaxed) && send_offloaded(socket, remote, bytes, segment)) {
    return;
  }
  send_each(socket, remote, bytes, segment);
}

void UdpTransport::send_one(std::size_t socket, const IpAddr& remote,
                            std::span<const std::uint8_t> bytes) {
  std::shared_lock lock(send_mu_);
  if (sockets_closed_ || socket >= sockets_.size()) return;
  // Plain sendto on the descriptor: safe from any thread, unlike the asio socket object.
  const int fd = sockets_[socket]->sock.native_handle();
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, remote.data(),
                 static_cast<socklen_t>(remote.size()));
}

bool UdpTransport::send_offloaded(std::size_t socket, const IpAddr& remote,
                                  std::span<const std::uint8_t> bytes, std::size_t segment) {
  std::shared_lock lock(send_mu_);
  if (sockets_closed_ || socket >= sockets_.size()) return true;  // dropped
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.data());
  msg.msg_namelen = static_cast<socklen_t>(remote.size());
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
  if (::sendmsg(sockets_[socket]->sock.native_handle(), &msg, MSG_DONTWAIT) >= 0) return true;
  const int err = errno;
  if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EMSGSIZE) {
    return true;  // dropped (a full buffer), QUIC recovers
  }
  // No segmentation offload here: send them one by one from now on. A batch the kernel finds
  // too long goes out one by one this time only.
  if (err != EMSGSIZE) gso_ok_.store(false, std::memory_order_relaxed);
  return false;
}

void UdpTransport::send_each(std::size_t socket, const IpAddr& remote,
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

// The first parameter holds the transport; coroutine parameters live in the frame.
asio::awaitable<void> UdpTransport::receive_loop(std::shared_ptr<UdpTransport> /*self*/,
                                                 std::size_t index) {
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
    std::vector<PacketView> views;  // what one call read, handed over before the next
  };
  auto buffers = std::make_unique<Buffers>();
  auto& [buf, from, iov, control, msgs, remotes, views] = *buffers;
  views.reserve(kReceiveMessages * kMaxSegments);
  auto& sock = sockets_[index]->sock;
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
        const int got =
            ::recvmmsg(sock.native_handle(), msgs.data(), kReceiveMessages, MSG_DONTWAIT, nullptr);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EBADF) break;
          continue;  // an ICMP error reported on the socket: nothing to hand over
        }
        views.clear();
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
            views.push_back(PacketView{{base + off, len}, &remote, index});
          }
        }
        // The next call reads into the same buffer: hand over what this one read.
        if (!views.empty()) receiver_(views);
        if (static_cast<std::size_t>(got) < kReceiveMessages) break;  // drained
      }
      if (!sock.is_open()) break;
    }
  } catch (...) {
    // The receiver never throws on purpose; a failure here ends only this socket's loop.
  }
  std::lock_guard lock(loops_cond_.mutex());
  --running_loops_;
  loops_cond_.notify_all();
}

asio::awaitable<void> UdpTransport::close() {
  auto self = shared_from_this();
  // The socket objects belong to the strand: stop and cancel there.
  if (strand_) {
    asio::post(*strand_, [self] {
      self->stopping_ = true;
      for (auto& s : self->sockets_) {
        std::error_code ec;
        s->sock.cancel(ec);
      }
    });
  }
  co_await loops_cond_.async_wait([p = self.get()] { return p->running_loops_ == 0; },
                                  asio::experimental::as_tuple(asio::use_awaitable));
  // Every loop has ended, so no operation is pending on the sockets and nothing calls the
  // receiver any more.
  std::unique_lock lock(send_mu_);
  sockets_closed_ = true;
  receiver_ = nullptr;
  for (auto& s : sockets_) {
    std::error_code ec;
    s->sock.close(ec);
  }
}

}  // namespace mesh
