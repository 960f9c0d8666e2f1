// Relay links and the relay transport over simulated relays in virtual time (sim/sim_relay.h):
// connecting and the backoff with its jitter, pings and round trips, datagrams both ways and
// "peer gone", a relay that falls silent, the home relay's choice, failover and return, and a
// link whose last handle goes before it has run. Each case prints its seed; MESH_SIM_SEED
// reruns every case with another one, and a seed replays a run exactly.
#include "relay/relay_link.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "relay/relay_transport.h"
#include "sim/sim_relay.h"
#include "sim/virtual_clock.h"

namespace mesh::relay {
namespace {

using namespace std::chrono_literals;
using sim::FakeRelay;

std::uint64_t seed_or(std::uint64_t fixed) {
  const char* env = std::getenv("MESH_SIM_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : fixed;
}

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// What a link told its owner, and when.
struct Heard {
  enum class Kind { kUp, kDown, kRtt, kDatagram, kPeerGone };
  std::uint64_t at = 0;
  Kind kind = Kind::kUp;
  std::uint64_t rtt_ns = 0;
  std::vector<std::uint8_t> from;  // kDatagram: the sender; kPeerGone: the id
  std::vector<std::uint8_t> payload;
};

// Records what one link tells it.
class RecordingOwner final : public LinkOwner {
 public:
  explicit RecordingOwner(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void on_link_status(std::size_t) override {
    auto l = watched.lock();
    if (!l) return;
    const auto s = l->status();
    if (s.connected != up) {
      up = s.connected;
      hear(up ? Heard::Kind::kUp : Heard::Kind::kDown);
    } else if (s.rtt_ns) {
      hear(Heard::Kind::kRtt, *s.rtt_ns);
    }
  }
  void on_datagrams(std::size_t, std::span<const LinkDatagram> datagrams) override {
    for (const auto& d : datagrams) {
      hear(Heard::Kind::kDatagram, 0, {d.from.begin(), d.from.end()},
           {d.payload.begin(), d.payload.end()});
    }
  }
  void on_peer_gone(std::size_t, std::span<const std::uint8_t, kIdSize> to) override {
    hear(Heard::Kind::kPeerGone, 0, {to.begin(), to.end()});
  }

  std::vector<const Heard*> of(Heard::Kind kind) const {
    std::vector<const Heard*> out;
    for (const auto& h : heard) {
      if (h.kind == kind) out.push_back(&h);
    }
    return out;
  }

  std::shared_ptr<RelayLink> link;  // the handle, which a test may drop
  std::weak_ptr<RelayLink> watched;
  std::optional<EndpointId> id;  // the key the link proves
  bool up = false;
  std::vector<Heard> heard;

 private:
  void hear(Heard::Kind kind, std::uint64_t rtt_ns = 0, std::vector<std::uint8_t> from = {},
            std::vector<std::uint8_t> payload = {}) {
    heard.push_back({clock_->now(), kind, rtt_ns, std::move(from), std::move(payload)});
  }

  const std::shared_ptr<Clock> clock_;
};

// A driver, a dialer and the relays it reaches, and links over them. Keys, challenges and the
// backoff's jitter all come from the seed.
class RelayWorld {
 public:
  explicit RelayWorld(std::uint64_t seed)
      : rng_(std::make_shared<std::mt19937_64>(seed)),
        dialer_(std::make_shared<sim::SimDialer>(driver.clock())) {}
  // The relays' sessions wait on their streams, which hold them: closing the streams lets
  // every session end.
  ~RelayWorld() {
    for (auto& r : relays_) r->set_state(FakeRelay::State::kDown);
    driver.run_for(1s);
  }

  // A relay reached as https://`host`/ in one way `delay`.
  std::shared_ptr<FakeRelay> add_relay(const std::string& host, std::chrono::nanoseconds delay) {
    auto r = std::make_shared<FakeRelay>(driver.clock(), driver.executor(), delay, (*rng_)());
    dialer_->add(host, r);
    relays_.push_back(r);
    return r;
  }

  // A fresh endpoint key's link context.
  std::shared_ptr<const LinkContext> context() {
    std::array<std::uint8_t, SecretKey::kSeedSize> seed{};
    for (auto& b : seed) b = static_cast<std::uint8_t>((*rng_)());
    return std::make_shared<LinkContext>(
        LinkContext{SecretKey::from_seed(seed), driver.clock(), dialer_, [rng = rng_] {
                      return std::uniform_real_distribution<double>(0, 1)(*rng);
                    }});
  }

  // A started link to https://`host`/ and its owner, once the link is up.
  std::shared_ptr<RecordingOwner> up_link(const std::string& host) {
    auto owner = link(host);
    EXPECT_TRUE(run_until([&] { return owner->up; }, 1min));
    return owner;
  }

  // A started link to https://`host`/ and its owner.
  std::shared_ptr<RecordingOwner> link(const std::string& host) {
    auto owner = std::make_shared<RecordingOwner>(driver.clock());
    auto ctx = context();
    owner->id = ctx->key.public_key();
    // Allocated apart from its control block, so that a weak handle does not keep its memory:
    // a use of the link after it is gone touches freed memory, which the address sanitizer
    // reports.
    owner->link.reset(new RelayLink(0, *relay_target("https://" + host + "/"), ctx));
    owner->watched = owner->link;
    owner->link->start(asio::make_strand(driver.executor()), owner);
    return owner;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    return driver.run_until(done, limit);
  }

  // Closes `link` and waits until all of it has ended.
  void close(RelayLink& link) {
    auto done = std::make_shared<bool>(false);
    link.close();
    asio::co_spawn(
        driver.executor(),
        [](std::shared_ptr<RelayLink> l, std::shared_ptr<bool> d) -> asio::awaitable<void> {
          co_await l->closed();
          *d = true;
        }(link.shared_from_this(), done),
        asio::detached);  // the test checks the flag
    EXPECT_TRUE(driver.run_until([done] { return *done; }, 1min));
  }

  std::uint64_t now() const { return driver.clock()->now(); }

  sim::VirtualTimeDriver driver;  // first: outlives everything that runs on it

 private:
  std::shared_ptr<std::mt19937_64> rng_;
  std::shared_ptr<sim::SimDialer> dialer_;
  std::vector<std::shared_ptr<FakeRelay>> relays_;
};

// The case's seed, printed under the case's name.
std::uint64_t print_seed(std::uint64_t fixed) {
  const std::uint64_t seed = seed_or(fixed);
  std::printf("[   seed   ] %s: %llu\n",
              ::testing::UnitTest::GetInstance()->current_test_info()->name(),
              static_cast<unsigned long long>(seed));
  return seed;
}

// When the connection attempts of a link reached a relay that refused them for `span`, then
// accepted one.
std::vector<std::uint64_t> attempts_against_refusal(std::uint64_t seed,
                                                    std::chrono::minutes span) {
  RelayWorld w(seed);
  auto relay = w.add_relay("relay.test", 10ms);
  relay->set_state(FakeRelay::State::kDown);
  auto owner = w.link("relay.test");
  w.driver.run_for(span);
  relay->set_state(FakeRelay::State::kUp);
  EXPECT_TRUE(w.run_until([&] { return owner->up; }, 1min));
  w.close(*owner->link);
  return relay->attempts;
}

TEST(RelayLinkSim, BacksOffWithJitterWhileRefusedThenConnects) {
  const std::uint64_t seed = print_seed(1);
  const auto attempts = attempts_against_refusal(seed, 3min);
  // The wait after the n-th failure in a row: doubling from a quarter second, at most 30 s,
  // its upper half drawn at random. A refusal takes one round trip (20 ms) to arrive.
  const struct {
    std::chrono::milliseconds low, high;
  } kWaits[] = {{250ms, 500ms}, {500ms, 1s},  {1s, 2s},     {2s, 4s},
                {4s, 8s},       {8s, 16s},    {15s, 30s}};
  ASSERT_GT(attempts.size(), 10u);
  std::vector<std::uint64_t> capped;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    SCOPED_TRACE("wait " + std::to_string(i));
    const std::uint64_t wait = attempts[i] - attempts[i - 1] - ns(20ms);
    const auto& want = kWaits[std::min(i, std::size(kWaits)) - 1];
    EXPECT_GE(wait, ns(want.low));
    EXPECT_LE(wait, ns(want.high));
    if (i >= std::size(kWaits)) capped.push_back(wait);
  }
  // The jitter spreads the capped waits: they are not one value.
  ASSERT_GE(capped.size(), 2u);
  EXPECT_NE(*std::min_element(capped.begin(), capped.end()),
            *std::max_element(capped.begin(), capped.end()));
}

TEST(RelayLinkSim, ReconnectsQuicklyAfterAnAcceptedSessionEnds) {
  RelayWorld w(print_seed(2));
  auto relay = w.add_relay("relay.test", 10ms);
  auto owner = w.up_link("relay.test");
  // The relay drops the connection and is back at once: the next attempt comes after the
  // shortest wait, as the session was accepted.
  relay->set_state(FakeRelay::State::kDown);
  relay->set_state(FakeRelay::State::kUp);
  const std::uint64_t dropped = w.now();
  ASSERT_TRUE(w.run_until([&] { return !owner->up; }, 1min));
  ASSERT_TRUE(w.run_until([&] { return owner->up; }, 1min));
  ASSERT_EQ(relay->attempts.size(), 2u);
  const std::uint64_t wait = relay->attempts[1] - dropped;
  EXPECT_GE(wait, ns(125ms));
  EXPECT_LE(wait, ns(250ms) + ns(10ms));  // the end of the stream takes one way to arrive
  w.close(*owner->link);
}

TEST(RelayLinkSim, ReplaysExactlyFromItsSeed) {
  const std::uint64_t seed = print_seed(3);
  const auto first = attempts_against_refusal(seed, 2min);
  EXPECT_EQ(first, attempts_against_refusal(seed, 2min));
  // The seed is what decides: another one draws other waits.
  EXPECT_NE(first, attempts_against_refusal(seed + 1, 2min));
}

TEST(RelayLinkSim, PingsMeasureTheRoundTripAndAnswerTheRelays) {
  const std::uint64_t seed = print_seed(4);
  for (const auto delay : {1ms, 20ms, 150ms}) {
    SCOPED_TRACE("one way " + std::to_string(delay.count()) + " ms");
    RelayWorld w(seed);
    auto relay = w.add_relay("relay.test", delay);
    auto owner = w.up_link("relay.test");
    ASSERT_TRUE(w.run_until([&] { return !owner->of(Heard::Kind::kRtt).empty(); }, 1min));
    EXPECT_EQ(owner->link->status().rtt_ns, ns(2 * delay));
    // One ping on connecting, then one every 5 s.
    w.driver.run_for(60s);
    EXPECT_GE(relay->pings, 12u);
    EXPECT_LE(relay->pings, 14u);
    EXPECT_EQ(owner->link->status().rtt_ns, ns(2 * delay));
    // The link answers the relay's pings.
    relay->ping_clients();
    ASSERT_TRUE(w.run_until([&] { return relay->pongs == 1; }, 1min));
    EXPECT_TRUE(owner->up);
    w.close(*owner->link);
  }
}

TEST(RelayLinkSim, CarriesDatagramsAndReportsPeersGone) {
  RelayWorld w(print_seed(5));
  auto relay = w.add_relay("relay.test", 5ms);
  auto a = w.link("relay.test");
  auto b = w.link("relay.test");
  ASSERT_TRUE(w.run_until([&] { return a->up && b->up; }, 1min));
  const std::vector<std::uint8_t> from_a(a->id->bytes().begin(), a->id->bytes().end());
  const std::vector<std::uint8_t> b_id(b->id->bytes().begin(), b->id->bytes().end());

  // Cut into datagrams of `segment` bytes; b hears them under the key a proved.
  const std::vector<std::uint8_t> bytes{'h', 'e', 'l', 'l', 'o'};
  a->link->send(*b->id, bytes, 3);
  ASSERT_TRUE(w.run_until([&] { return b->of(Heard::Kind::kDatagram).size() == 2; }, 1min));
  const auto got = b->of(Heard::Kind::kDatagram);
  EXPECT_EQ(got[0]->from, from_a);
  EXPECT_EQ(got[0]->payload, (std::vector<std::uint8_t>{'h', 'e', 'l'}));
  EXPECT_EQ(got[1]->payload, (std::vector<std::uint8_t>{'l', 'o'}));

  // A peer the relay does not know, and one that has left: each send is answered with its id.
  const auto stranger = w.context()->key.public_key();
  a->link->send(stranger, bytes, bytes.size());
  ASSERT_TRUE(w.run_until([&] { return a->of(Heard::Kind::kPeerGone).size() == 1; }, 1min));
  EXPECT_EQ(a->of(Heard::Kind::kPeerGone)[0]->from,
            std::vector<std::uint8_t>(stranger.bytes().begin(), stranger.bytes().end()));
  w.close(*b->link);
  ASSERT_TRUE(w.run_until([&] { return !relay->has_client(*b->id); }, 1min));
  a->link->send(*b->id, bytes, bytes.size());
  ASSERT_TRUE(w.run_until([&] { return a->of(Heard::Kind::kPeerGone).size() == 2; }, 1min));
  EXPECT_EQ(a->of(Heard::Kind::kPeerGone)[1]->from, b_id);
  EXPECT_TRUE(a->up);
  w.close(*a->link);
}

TEST(RelayLinkSim, SilentRelayIsLeftAndRetriedUnderTheConnectDeadline) {
  RelayWorld w(print_seed(6));
  auto relay = w.add_relay("relay.test", 10ms);
  auto owner = w.up_link("relay.test");
  w.driver.run_for(7s);
  // The relay keeps the connection but answers nothing: a pong more than 15 s late ends it.
  // Pings go every 5 s, so the link notices 15 to 25 s after the last answer.
  relay->set_state(FakeRelay::State::kSilent);
  const std::uint64_t silent_at = w.now();
  const std::size_t attempts_before = relay->attempts.size();
  ASSERT_TRUE(w.run_until([&] { return !owner->up; }, 1min));
  const std::uint64_t noticed = owner->of(Heard::Kind::kDown).back()->at - silent_at;
  EXPECT_GT(noticed, ns(15s));
  EXPECT_LE(noticed, ns(25s));
  // Attempts on a relay that accepts connections and never answers give up at the deadline
  // (10 s), then wait their backoff.
  w.driver.run_for(2min);
  EXPECT_FALSE(owner->up);
  const std::vector<std::uint64_t> tries(relay->attempts.begin() + attempts_before,
                                         relay->attempts.end());
  ASSERT_GE(tries.size(), 4u);
  for (std::size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i] - tries[i - 1], ns(10s) + ns(250ms));
    EXPECT_LE(tries[i] - tries[i - 1], ns(10s) + ns(30s));
  }
  // Back to answering: the next attempt connects.
  relay->set_state(FakeRelay::State::kUp);
  ASSERT_TRUE(w.run_until([&] { return owner->up; }, 1min));
  w.close(*owner->link);
}

TEST(RelayLinkSim, HandleDroppedBeforeItRunsLivesUntilClosed) {
  RelayWorld w(print_seed(7));
  auto relay = w.add_relay("relay.test", 10ms);
  auto owner = w.link("relay.test");
  owner->link.reset();  // the last handle goes; nothing has run on the io_context yet
  ASSERT_TRUE(w.run_until([&] { return owner->up; }, 1min)) << "the link's loop holds it";
  w.close(*owner->watched.lock());
  EXPECT_TRUE(owner->watched.expired());
}

// A relay transport over relays at different distances, and what it lists as connected.
class HomeWorld {
 public:
  HomeWorld(std::uint64_t seed, std::vector<std::chrono::milliseconds> delays) : w(seed) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < delays.size(); ++i) {
      const std::string host = "relay" + std::to_string(i) + ".test";
      relays.push_back(w.add_relay(host, delays[i]));
      urls.push_back("https://" + host + "/");
    }
    auto ctx = w.context();
    own = ctx->key.public_key();
    transport = RelayTransport::make(urls, 1, ctx);
    transport->set_on_change([this] {
      const auto list = transport->connected(*own);
      const std::string home = list.empty() ? "" : list.front().url;
      if (homes.empty() || homes.back() != home) homes.push_back(home);
    });
    transport->set_on_peer_gone([this](const IpAddr& remote) { gone.push_back(remote); });
    transport->start(asio::make_strand(w.driver.executor()), [](std::span<const PacketView>) {});
  }

  std::string home() const { return homes.empty() ? "" : homes.back(); }
  static std::string url(std::size_t i) { return "https://relay" + std::to_string(i) + ".test/"; }

  void close() {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        w.driver.executor(),
        [](std::shared_ptr<RelayTransport> t, std::shared_ptr<bool> d) -> asio::awaitable<void> {
          co_await t->close();
          *d = true;
        }(transport, done),
        asio::detached);  // the test checks the flag
    EXPECT_TRUE(w.run_until([done] { return *done; }, 1min));
  }

  RelayWorld w;
  std::vector<std::shared_ptr<FakeRelay>> relays;
  std::optional<EndpointId> own;
  std::shared_ptr<RelayTransport> transport;
  std::vector<std::string> homes;  // each change of home relay, "" for none
  std::vector<IpAddr> gone;
};

TEST(RelayTransportSim, HomeRelayIsTheNearestAndFailsOverAndBack) {
  const std::uint64_t seed = print_seed(8);
  // The relay that returns takes the home back only when clearly nearer (under two thirds of
  // the home relay's round trip).
  const struct {
    std::chrono::milliseconds returning;
    bool takes_it_back;
  } kCases[] = {{10ms, true}, {25ms, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("returning relay one way " + std::to_string(c.returning.count()) + " ms");
    HomeWorld h(seed, {c.returning, 30ms});
    const auto measured = [&] {
      std::size_t n = 0;
      for (const auto& r : h.relays) n += r->pings > 0 ? 1 : 0;
      return n == h.relays.size() && h.transport->connected(*h.own).size() == 2;
    };
    ASSERT_TRUE(h.w.run_until(measured, 1min));
    h.w.driver.run_for(1s);
    // Both connected, the nearer one home.
    EXPECT_EQ(h.home(), HomeWorld::url(0));
    h.relays[0]->set_state(FakeRelay::State::kDown);
    ASSERT_TRUE(h.w.run_until([&] { return h.home() == HomeWorld::url(1); }, 1min));
    EXPECT_EQ(h.transport->connected(*h.own).size(), 1u);
    h.relays[0]->set_state(FakeRelay::State::kUp);
    ASSERT_TRUE(
        h.w.run_until([&] { return h.transport->connected(*h.own).size() == 2; }, 1min));
    // A round trip later the returning relay is measured.
    h.w.driver.run_for(1s);
    const std::vector<std::string> back{HomeWorld::url(0), HomeWorld::url(1), HomeWorld::url(0)};
    const std::vector<std::string> stay{HomeWorld::url(0), HomeWorld::url(1)};
    EXPECT_EQ(h.homes, c.takes_it_back ? back : stay);
    EXPECT_EQ(h.transport->connected(*h.own).front().url,
              c.takes_it_back ? HomeWorld::url(0) : HomeWorld::url(1));
    h.close();
  }
}

TEST(RelayTransportSim, PeerGoneNamesTheAddressSentTo) {
  const std::uint64_t seed = print_seed(9);
  HomeWorld h(seed, {5ms});
  ASSERT_TRUE(h.w.run_until([&] { return !h.home().empty(); }, 1min));
  const auto stranger = h.w.context()->key.public_key();
  const auto remote = h.transport->remote_for(HomeWorld::url(0), stranger);
  ASSERT_TRUE(remote);
  const std::vector<std::uint8_t> bytes(100, 7);
  h.transport->send(1, *remote, bytes, bytes.size());
  ASSERT_TRUE(h.w.run_until([&] { return !h.gone.empty(); }, 1min));
  EXPECT_EQ(h.gone, std::vector<IpAddr>{*remote});
  h.close();
}

}  // namespace
}  // namespace mesh::relay
