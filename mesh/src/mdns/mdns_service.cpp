// mDNS sockets and timing around the lookup core (see mdns_service.h).
#include "mdns/mdns_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_executor.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace mesh::mdns {
namespace {

// The mDNS multicast groups for IPv4 and IPv6.
const asio::ip::address_v4 kGroup4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroup6 = asio::ip::make_address_v6("ff02::fb");

// The interfaces multicast can leave by, and the addresses worth announcing, right now.
struct Interfaces {
  // Only the first IPv4 address seen for each interface name is kept; it is used both to join the
  // group and to select the outgoing interface. The IPv6 indices hold no duplicates. `addrs` holds
  // every IPv4 address and every non-link-local IPv6 address of the usable interfaces.
  std::vector<asio::ip::address_v4> v4;  // one address per interface
  std::vector<unsigned> v6;              // interface indices
  std::vector<asio::ip::address> addrs;
};

Interfaces scan() {
  Interfaces out;
  ifaddrs* list = nullptr;
  // When getifaddrs fails, the scan comes back empty: no group is joined and nothing is announced
  // from the interfaces.
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> v4_names;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address, down interfaces, loopback and interfaces without multicast are
    // skipped.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, while address_v4 takes the number in host order.
      const asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      out.addrs.emplace_back(a);
      if (v4_names.insert(i->ifa_name).second) out.v4.push_back(a);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                b.begin());
      const asio::ip::address_v6 a(b);
      // Link-local IPv6 addresses are not announced, but their interface still counts for joining
      // and sending below.
      if (!a.is_link_local()) out.addrs.emplace_back(a);
      // if_nametoindex returns 0 when the name is unknown, and such an interface is skipped.
      const unsigned index = ::if_nametoindex(i->ifa_name);
      if (index != 0 && std::find(out.v6.begin(), out.v6.end(), index) == out.v6.end()) {
        out.v6.push_back(index);
      }
    }
  }
  ::freeifaddrs(list);
  // Sorting makes two scans of the same addresses yield equal LocalAddrs whatever order getifaddrs
  // lists them in. Equal addresses do not count as a change, so no new announcement starts.
  std::sort(out.addrs.begin(), out.addrs.end());
  return out;
}

// What to announce: the endpoint's socket ports, with the interface addresses of each family
// it has a socket for (or the socket's own address when it is bound to one).
LocalAddrs announced(const std::vector<IpAddr>& sockets, const Interfaces& ifs) {
  LocalAddrs out;
  for (const auto& s : sockets) {
    const bool v4 = s.address().is_v4();
    auto& port = v4 ? out.port4 : out.port6;
    if (port != 0) continue;
    port = s.port();
    if (!s.address().is_unspecified()) {
      out.addrs.push_back(s.address());
      continue;
    }
    for (const auto& a : ifs.addrs) {
      if (a.is_v4() == v4) out.addrs.push_back(a);
    }
  }
  return out;
}

}  // namespace

// The buffer is one byte longer than kMaxMessageBytes, so a datagram over the limit arrives with a
// length above it rather than looking like one of exactly the maximum size. async_receive_from
// writes the sender into `from`, which the handler then reads.
struct MdnsService::Socket {
  explicit Socket(const asio::any_io_executor& ex) : socket(ex) {}
  asio::ip::udp::socket socket;
  std::array<std::uint8_t, kMaxMessageBytes + 1> buffer{};
  asio::ip::udp::endpoint from;
};

// The handlers capture shared_from_this(), so the service lives while any of them is pending.
std::shared_ptr<MdnsService> MdnsService::start(asio::any_io_executor executor,
                                                std::shared_ptr<Clock> clock, EndpointId self,
                                                const LocalNetworkLookup& settings,
                                                std::vector<IpAddr> endpoint_sockets) {
  auto s = std::make_shared<MdnsService>(std::move(executor), std::move(clock), self, settings,
                                         std::move(endpoint_sockets));
  // The sockets are open and joined before the endpoint is handed out: what arrives from then on
  // waits in them. Nothing else refers to the service yet, so this runs off the strand.
  s->open_sockets();
  s->scan_interfaces();
  asio::post(s->strand_, [s] {
    if (s->v4_) s->receive_next(*s->v4_);
    if (s->v6_) s->receive_next(*s->v6_);
    s->schedule();
  });
  return s;
}

// The alarm fires on the strand. The query interval reaches the core as a count of nanoseconds,
// the same scale as clock_->now().
MdnsService::MdnsService(asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                         EndpointId self, const LocalNetworkLookup& settings,
                         std::vector<IpAddr> endpoint_sockets)
    : strand_(asio::make_strand(executor)),
      clock_(std::move(clock)),
      endpoint_sockets_(std::move(endpoint_sockets)),
      alarm_(clock_->make_alarm(strand_)),
      core_(self, settings.service_name,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(settings.query_interval)
                    .count()),
            clock_->now()) {}

// Tries IPv4 and then IPv6. A family whose open or bind fails stays null, and everything after
// skips it. Errors from the options are not checked: ec is overwritten by the next call.
void MdnsService::open_sockets() {
  for (const bool v4 : {true, false}) {
    auto s = std::make_unique<Socket>(strand_);
    std::error_code ec;
    const auto proto = v4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
    s->socket.open(proto, ec);
    if (ec) continue;
    // Every responder on the host binds the mDNS port: share it.
    s->socket.set_option(asio::socket_base::reuse_address(true), ec);
    const int on = 1;
    (void)::setsockopt(s->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // v6_only keeps the IPv6 socket to IPv6, so it does not compete with the IPv4 socket bound to
    // the same port.
    if (!v4) s->socket.set_option(asio::ip::v6_only(true), ec);
    s->socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    s->socket.set_option(asio::ip::multicast::hops(255), ec);
    const asio::ip::address any =
        v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any();
    s->socket.bind({any, kMdnsPort}, ec);
    if (ec) continue;
    (v4 ? v4_ : v6_) = std::move(s);
  }
}

// Joins the group only on interfaces missing from the previous scan, then replaces the stored
// lists, so sends go out on the current interfaces. It runs before each on_timer, so address
// changes are picked up at the next deadline. The mutex guards core_ because lookup and resolve
// run off the strand.
void MdnsService::scan_interfaces() {
  const Interfaces ifs = scan();
  std::error_code ec;
  for (const auto& a : ifs.v4) {
    if (!v4_ || std::count(v4_interfaces_.begin(), v4_interfaces_.end(), a) != 0) {
      continue;
    }
    v4_->socket.set_option(asio::ip::multicast::join_group(kGroup4, a), ec);
  }
  for (const unsigned i : ifs.v6) {
    if (!v6_ || std::count(v6_interfaces_.begin(), v6_interfaces_.end(), i) != 0) {
      continue;
    }
    v6_->socket.set_option(asio::ip::multicast::join_group(kGroup6, i), ec);
  }
  v4_interfaces_ = ifs.v4;
  v6_interfaces_ = ifs.v6;
  std::lock_guard lock(cond_.mutex());
  core_.set_local_addrs(announced(endpoint_sockets_, ifs), clock_->now());
}

// Once stopped, no alarm is armed again. Otherwise the alarm holds a reference to the service
// until it fires or stop() cancels it.
void MdnsService::schedule() {
  std::uint64_t at = 0;
  {
    std::lock_guard lock(cond_.mutex());
    if (stopped_) return;
    at = core_.next_deadline();
  }
  alarm_->arm(at, [self = shared_from_this()] { self->on_alarm(); });
}

// Rescans first so that on_timer sends announcements for the current addresses. notify_all wakes
// next_lookup waiters because on_timer drops expired records, which can change a lookup. Sending
// happens outside the lock.
void MdnsService::on_alarm() {
  scan_interfaces();
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(cond_.mutex());
    if (stopped_) return;
    out = core_.on_timer(clock_->now());
    cond_.notify_all();
  }
  send(out);
  schedule();
}

// A unicast datagram goes out through the socket of its destination's family, or nowhere when that
// socket is missing. A multicast datagram is sent once per known interface of each family, with
// the outgoing interface chosen before each send. Two IPv4 interfaces and one IPv6 index give
// three copies. Send errors are ignored.
void MdnsService::send(const std::vector<Outgoing>& packets) {
  std::error_code ec;
  for (const auto& p : packets) {
    const auto buf = asio::buffer(p.bytes);
    if (p.unicast_to) {
      auto& s = p.unicast_to->address().is_v4() ? v4_ : v6_;
      if (s) s->socket.send_to(buf, *p.unicast_to, 0, ec);
      continue;
    }
    if (v4_) {
      for (const auto& a : v4_interfaces_) {
        v4_->socket.set_option(asio::ip::multicast::outbound_interface(a), ec);
        v4_->socket.send_to(buf, {kGroup4, kMdnsPort}, 0, ec);
      }
    }
    if (v6_) {
      for (const unsigned i : v6_interfaces_) {
        v6_->socket.set_option(asio::ip::multicast::outbound_interface(i), ec);
        v6_->socket.send_to(buf, {kGroup6, kMdnsPort}, 0, ec);
      }
    }
  }
}

void MdnsService::receive_next(Socket& socket) {
  socket.socket.async_receive_from(
      asio::buffer(socket.buffer), socket.from,
      asio::bind_executor(strand_, [self = shared_from_this(), s = &socket](std::error_code ec,
                                                                            std::size_t n) {
        // stop() closes the sockets, which ends this loop. Any other error skips the datagram but
        // the loop goes on.
        if (ec == asio::error::operation_aborted || !s->socket.is_open()) return;
        if (!ec) {
          std::vector<Outgoing> out;
          {
            std::lock_guard lock(self->cond_.mutex());
            if (self->stopped_) return;
            out = self->core_.receive({s->buffer.data(), n}, s->from, self->clock_->now());
            // A received response may change what lookup returns, so next_lookup waiters get to
            // check again.
            self->cond_.notify_all();
          }
          self->send(out);
        }
        self->receive_next(*s);
      }));
}

// Callable from any thread; the mutex serialises it with the strand's work on the core.
std::vector<IpAddr> MdnsService::lookup(const EndpointId& peer) {
  std::lock_guard lock(cond_.mutex());
  return core_.lookup(peer, clock_->now());
}

// A cached answer comes back at once. Otherwise query_soon brings the query forward, and
// schedule() is posted to re-arm the alarm, which was armed for the earlier, later deadline. The
// wait then ends at the first non-empty lookup, or with an empty result when the service stops.
asio::awaitable<std::vector<IpAddr>> MdnsService::resolve(EndpointId peer) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(cond_.mutex());
    if (stopped_) co_return std::vector<IpAddr>{};
    auto found = core_.lookup(peer, clock_->now());
    if (!found.empty()) co_return found;
    core_.query_soon(clock_->now());
  }
  asio::post(strand_, [self] { self->schedule(); });
  co_return (co_await next_lookup(peer, {})).value_or(std::vector<IpAddr>{});
}

// Resolves once the lookup differs from `last`, including when it becomes empty through expiry or
// a goodbye. It returns none on stop or a wait error, so a caller can keep passing the previous
// result to follow changes.
asio::awaitable<std::optional<std::vector<IpAddr>>> MdnsService::next_lookup(
    EndpointId peer, std::vector<IpAddr> last) {
  auto self = shared_from_this();
  // The predicate points at `last`, which lives in this coroutine's frame for the whole wait.
  auto [ec] = co_await cond_.async_wait(
      [p = self.get(), peer, seen = &last] {
        return p->stopped_ || p->core_.lookup(peer, p->clock_->now()) != *seen;
      },
      asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(cond_.mutex());
  if (ec || stopped_) co_return std::nullopt;
  co_return core_.lookup(peer, clock_->now());
}

// Only the first call acts. Setting stopped_ under the lock makes pending alarm and receive
// handlers return before touching the core. The goodbye goes out on the strand before the sockets
// close, and closing them ends both receive loops.
void MdnsService::stop() {
  {
    std::lock_guard lock(cond_.mutex());
    if (stopped_) return;
    stopped_ = true;
    cond_.notify_all();
  }
  asio::post(strand_, [self = shared_from_this()] {
    std::optional<Outgoing> bye;
    {
      std::lock_guard lock(self->cond_.mutex());
      bye = self->core_.goodbye();
    }
    if (bye) self->send({*bye});
    self->alarm_->cancel();
    std::error_code ec;
    if (self->v4_) self->v4_->socket.close(ec);
    if (self->v6_) self->v6_->socket.close(ec);
  });
}

}  // namespace mesh::mdns
