// The simulated network: links that impair datagrams in virtual time, and the transports of
// the endpoints on it.
#include "sim/sim_network.h"

#include <algorithm>
#include <cassert>

#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace mesh::sim {

std::ostream& operator<<(std::ostream& out, const TraceEntry& e) {
  // Indexed by the value of Fate, so the names follow the enum's order; a new Fate needs its name
  // at the same position here.
  static constexpr const char* kFates[] = {"delivered", "lost", "queue_full", "blackholed",
                                           "unreachable"};
  out << e.at << "ns " << e.from << " -> " << e.to << " " << e.size << "B "
      << kFates[static_cast<int>(e.fate)];
  if (e.corrupted) out << " corrupted";
  if (e.duplicated) out << " duplicated";
  if (e.reordered) out << " reordered";
  return out;
}

// One endpoint's socket on the network. Sends go through the network's links; arrivals are
// handed to the receiver on the strand given to start().
class SimNetwork::SimTransport final : public Transport,
                                       public std::enable_shared_from_this<SimTransport> {
 public:
  // Holds the network by shared pointer, so the network stays alive as long as any of its
  // transports.
  SimTransport(std::shared_ptr<SimNetwork> net, IpAddr local)
      : net_(std::move(net)), local_(std::move(local)) {}

  std::vector<IpAddr> local_addrs() const override { return {local_}; }

  void start(asio::strand<asio::any_io_executor> strand, Receiver receiver) override {
    std::lock_guard lock(mu_);
    strand_.emplace(std::move(strand));
    receiver_ = std::move(receiver);
  }

  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
            std::size_t segment) override {
    {
      std::lock_guard lock(mu_);
      // Only socket 0 exists; anything sent on another socket, or after close(), is dropped
      // silently. The lock is released before transmit(), so this transport's mutex is never held
      // while the network's is taken.
      if (closed_ || socket != 0) return;
    }
    // Splits the buffer into datagrams of `segment` bytes, the last one shorter: 2500 bytes with
    // segment 1200 become 1200, 1200 and 100.
    for (std::size_t off = 0; off < bytes.size(); off += segment) {
      net_->transmit(local_, remote, bytes.subspan(off, std::min(segment, bytes.size() - off)));
    }
  }

  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      receiver_ = nullptr;  // arrivals still posted check closed_ first
    }
    co_return;
  }

  // Posts one arrived datagram to the receiver's strand.
  void arrive(IpAddr from, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (closed_ || !strand_) return;
    // The closed_ check is repeated inside the posted task because close() may run between posting
    // and running. The receiver is copied under the lock and called outside it, so it may call
    // send() or close() without taking mu_ again.
    asio::post(*strand_,
               [self = shared_from_this(), from = std::move(from), bytes = std::move(bytes)] {
                 Receiver receiver;
                 {
                   std::lock_guard lock(self->mu_);
                   if (self->closed_) return;
                   receiver = self->receiver_;
                 }
                 // The arrival is reported on socket 0, the transport's only socket.
                 const PacketView view{bytes, &from, 0};
                 receiver(std::span(&view, 1));
               });
  }

 private:
  const std::shared_ptr<SimNetwork> net_;
  const IpAddr local_;
  std::mutex mu_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;  // guarded by mu_
  Receiver receiver_;                                          // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
};

// profile_since_ starts at construction, so the first profile's up/down cycle counts from then.
SimNetwork::SimNetwork(asio::any_io_executor executor, std::shared_ptr<VirtualClock> clock,
                       std::uint64_t seed, LinkProfile profile)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      profile_(std::move(profile)),
      profile_since_(clock_->now()),
      rng_(seed) {}

std::shared_ptr<Transport> SimNetwork::attach(const IpAddr& local) {
  assert(local.address().is_v4() && (local.address().to_v4().to_uint() >> 8) == 0x7f0000);
  auto t = std::make_shared<SimTransport>(shared_from_this(), local);
  std::lock_guard lock(mu_);
  // Only a weak pointer is kept, and attaching the same address again replaces the entry. A
  // transport that has been destroyed still counts as present for kUnreachable; its datagrams are
  // traced as delivered and then dropped in arrive().
  hosts_[local] = t;
  return t;
}

void SimNetwork::set_profile(LinkProfile profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
  // Restarts the up/down cycle from now.
  profile_since_ = clock_->now();
}

std::vector<TraceEntry> SimNetwork::trace() const {
  std::lock_guard lock(mu_);
  return trace_;
}

bool SimNetwork::chance(double p) {
  // One draw per question whatever `p` is, so the draws line up across profiles.
  const double x = std::uniform_real_distribution<double>(0, 1)(rng_);
  return x < p;
}

void SimNetwork::transmit(const IpAddr& from, const IpAddr& to,
                          std::span<const std::uint8_t> bytes) {
  struct Copy {
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t now = clock_->now();
    const LinkProfile& p = profile_;
    TraceEntry e{now, from, to, bytes.size()};
    // Every draw is made for every datagram, in the same order, even for datagrams that end up
    // dropped, so one seed gives the same draws whatever the profile.
    const bool lost = chance(p.loss);
    e.duplicated = chance(p.duplicate);
    e.reordered = chance(p.reorder);
    e.corrupted = chance(p.corrupt) && !bytes.empty();
    const std::size_t flip =
        bytes.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng_);
    const auto cycle = static_cast<std::uint64_t>((p.up + p.down).count());
    LinkState& link = links_[{from, to}];
    std::uint64_t sent_at = now;  // when the last bit has left
    if (p.bits_per_second > 0) {
      // The link sends one datagram at a time. At 80'000'000 bits/s a 1000-byte datagram takes
      // 1000 * 8e9 / 8e7 = 100'000 ns. If the link is busy for another 50'000 ns, then 500 bytes
      // are waiting; with queue_bytes 1200, 500 + 1000 > 1200 gives kQueueFull.
      const std::uint64_t start = std::max(now, link.busy_until);
      const std::uint64_t waiting_bytes = (start - now) * p.bits_per_second / 8'000'000'000;
      if (p.queue_bytes > 0 && waiting_bytes + bytes.size() > p.queue_bytes) {
        e.fate = Fate::kQueueFull;
      } else {
        link.busy_until = start + bytes.size() * 8'000'000'000 / p.bits_per_second;
        sent_at = link.busy_until;
      }
    }
    // Fates are checked in this order: the queue, then the destination, then the down period, then
    // the random loss.
    if (e.fate != Fate::kDelivered) {
      // dropped at the queue
    } else if (!hosts_.contains(to)) {
      e.fate = Fate::kUnreachable;
    } else if (p.down.count() > 0 &&
               (now - profile_since_) % cycle >= static_cast<std::uint64_t>(p.up.count())) {
      e.fate = Fate::kBlackholed;
    } else if (lost) {
      e.fate = Fate::kLost;
    }
    // The extra effects are kept in the trace only for delivered datagrams.
    if (e.fate != Fate::kDelivered) e.corrupted = e.duplicated = e.reordered = false;
    if (e.fate == Fate::kDelivered) {
      std::uint64_t at = sent_at + static_cast<std::uint64_t>(p.delay.count());
      if (e.reordered) at += static_cast<std::uint64_t>(p.reorder_hold.count());
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
      if (e.corrupted) copy[flip] ^= 0x5a;
      // A duplicate arrives at the same time, with the same corrupted byte if there is one.
      if (e.duplicated) copies.push_back({at, copy});
      copies.push_back({at, std::move(copy)});
    }
    trace_.push_back(std::move(e));
  }
  // Arrivals are scheduled after mu_ is released, and each holds the network alive until it runs.
  for (auto& c : copies) {
    clock_->schedule(c.at, executor_,
                     [net = shared_from_this(), from, to, bytes = std::move(c.bytes)]() mutable {
                       net->arrive(from, to, std::move(bytes));
                     });
  }
}

void SimNetwork::arrive(const IpAddr& from, const IpAddr& to, std::vector<std::uint8_t> bytes) {
  std::shared_ptr<SimTransport> host;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(to);
    if (it != hosts_.end()) host = it->second.lock();
  }
  if (host) host->arrive(from, std::move(bytes));
}

}  // namespace mesh::sim
