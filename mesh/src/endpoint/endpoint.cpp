// Endpoint, Incoming and AddressWatch: thin handles over the endpoint shell.
#include "mesh/endpoint.h"

#include <algorithm>
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <sodium.h>

#include "direct/classifier.h"
#include "direct/direct_manager.h"
#include "endpoint/endpoint_shell.h"
#include "path/udp_transport.h"
#include "quic/conn_state.h"
#include "relay/relay_transport.h"

namespace mesh {

// Shared by the copies of one Endpoint handle; the last to go starts the close.
struct Endpoint::Handle {
  // Copying is deleted so each core has a single Handle, shared through shared_ptr, and its
  // destructor runs once.
  explicit Handle(std::shared_ptr<EndpointShell> c) : core(std::move(c)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { core->start_close(); }
  std::shared_ptr<EndpointShell> core;
};

std::shared_ptr<EndpointShell> EndpointShell::of(const Endpoint& endpoint) {
  return endpoint.handle_->core;
}

Endpoint::Endpoint(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

asio::awaitable<Result<Endpoint>> Endpoint::bind(asio::any_io_executor executor,
                                                 EndpointSettings settings) {
  // libsodium must be set up before the key is turned into a TLS identity; if setup fails, bind
  // fails with kBindFailed.
  if (sodium_init() < 0) co_return Errc::kBindFailed;
  auto identity = TlsIdentity::make(settings.secret_key);
  if (!identity) co_return identity.error();
  co_return EndpointShell::make_endpoint(std::move(executor), std::move(settings),
                                         std::move(identity.value()));
}

Result<Endpoint> EndpointShell::make_endpoint(asio::any_io_executor executor,
                                              EndpointSettings settings,
                                              std::shared_ptr<TlsIdentity> identity) {
  // If the UDP sockets can't be bound, that error is returned and no shell is made.
  auto udp = UdpTransport::bind(executor, settings.sockets);
  if (!udp) return udp.error();
  return make_endpoint(std::move(executor), std::move(settings), std::move(identity),
                       std::move(udp.value()), steady_clock());
}

Result<Endpoint> EndpointShell::make_endpoint(asio::any_io_executor executor,
                                              EndpointSettings settings,
                                              std::shared_ptr<TlsIdentity> identity,
                                              std::shared_ptr<Transport> transport,
                                              std::shared_ptr<Clock> clock) {
  std::shared_ptr<relay::RelayTransport> relays;
  if (!settings.relay_urls.empty()) {
    // Relays exist only when relay URLs are given. They are told how many local sockets there are.
    relays = relay::RelayTransport::make(settings.relay_urls, settings.secret_key,
                                         transport->local_addrs().size(), clock);
  }
  const bool has_ip = !transport->local_addrs().empty();
  // The seed and the URLs are copied here because `settings` is moved into the shell before the
  // DirectManager is made from them. The seed copy is wiped once it has been used.
  std::array<std::uint8_t, SecretKey::kSeedSize> seed{};
  std::copy(settings.secret_key.seed().begin(), settings.secret_key.seed().end(), seed.begin());
  const auto urls = settings.relay_urls;
  // Relayed connections of an endpoint that also has IP sockets look for direct paths.
  const bool direct_paths = relays && has_ip;
  // The classifier must be handed to PathLayer::make, but the DirectManager needs the finished
  // path layer. This shared slot breaks that cycle: the classifier holds the slot, which is filled
  // after the manager exists.
  auto manager = std::make_shared<std::weak_ptr<direct::DirectManager>>();
  auto paths = PathLayer::make(executor, std::move(transport), relays,
                               direct_paths ? direct::classifier(manager) : nullptr);
  auto core = std::make_shared<EndpointShell>(executor, std::move(settings), std::move(identity),
                                              paths, clock);
  if (direct_paths) {
    core->direct = std::make_shared<direct::DirectManager>(
        paths, clock, seed, urls, [weak = std::weak_ptr<EndpointShell>(core)] {
          if (auto c = weak.lock()) c->relays_changed();
        });
    *manager = core->direct;
  }
  sodium_memzero(seed.data(), seed.size());
  if (relays) {
    relays->set_on_change([weak = std::weak_ptr<EndpointShell>(core)] {
      if (auto c = weak.lock()) c->relays_changed();
    });
    relays->set_on_peer_gone([weak = std::weak_ptr<EndpointShell>(core)](const IpAddr& remote) {
      if (auto c = weak.lock()) c->peer_gone(remote);
    });
  }
  // The path layer holds the core weakly: the core owns the layer, not the other way round.
  paths->start([weak = std::weak_ptr<EndpointShell>(core)](Datagram&& d) {
    if (auto c = weak.lock()) c->on_unrouted(std::move(d));
  });
  // Started only after the path layer is running and the relay callbacks are set.
  if (core->direct) core->direct->start();
  return Endpoint(std::make_shared<Endpoint::Handle>(std::move(core)));
}

const EndpointId& Endpoint::public_key() const { return handle_->core->id; }

std::vector<IpAddr> Endpoint::local_addrs() const { return handle_->core->paths->local_addrs(); }

AddressWatch Endpoint::watch_addr() const { return AddressWatch(handle_->core->watch); }

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  // The local copy keeps the shell alive across the suspension, even if this Endpoint is destroyed
  // while the coroutine waits.
  auto core = handle_->core;
  co_return co_await core->accept();
}

asio::awaitable<Result<Handshake>> Endpoint::connect(
    PeerAddr peer, std::string alpn, std::vector<std::string> further_alpns) const {
  auto core = handle_->core;
  co_return co_await core->connect(std::move(peer), std::move(alpn), std::move(further_alpns));
}

asio::awaitable<void> Endpoint::close() const {
  auto core = handle_->core;
  co_await core->close();
}

Incoming::Incoming(std::shared_ptr<AttemptState> state) : state_(std::move(state)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
// Refuses the attempt held now before taking the other one, so an overwritten attempt still gets
// an answer instead of being left undecided.
Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    if (state_) state_->core->refuse_attempt(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// An Incoming dropped undecided refuses its attempt. A moved-from Incoming has a null state_ and
// does nothing.
Incoming::~Incoming() {
  if (state_) state_->core->refuse_attempt(*state_);
}

const TransportAddr& Incoming::remote_addr() const { return state_->remote_addr; }

bool Incoming::is_validated() const { return state_->packet.validated; }

// If the Initial already answers a Retry, a second Retry is not sent: the Incoming comes back
// unchanged so the caller can accept or refuse it. Otherwise the Retry is sent and the Incoming is
// consumed.
std::optional<Incoming> Incoming::retry() && {
  if (state_->packet.answers_retry) return std::move(*this);
  auto st = std::move(state_);
  st->core->retry_attempt(*st);
  return std::nullopt;
}

void Incoming::refuse() && {
  auto st = std::move(state_);
  st->core->refuse_attempt(*st);
}

// state_ is moved out first, so this Incoming's destructor won't also refuse the attempt.
Result<Handshake> Incoming::accept() && {
  auto st = std::move(state_);
  auto core = st->core;
  return core->accept_attempt(std::move(st));
}

// Records under the lock the sequence number current at creation, which next() then passes to
// next_latest.
AddressWatch::AddressWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex());
  seen_ = state_->last_seq_locked();
}

AddrSet AddressWatch::get() const {
  std::lock_guard lock(state_->mutex());
  return state_->latest_locked();
}

asio::awaitable<std::optional<AddrSet>> AddressWatch::next() {
  co_return co_await WatchLog<AddrSet>::next_latest(state_, &seen_);
}

}  // namespace mesh
