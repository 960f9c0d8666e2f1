/*
 * Drives MdnsCore over simulated links in virtual time. Each Host owns a core with a fresh key.
 * Link hands every multicast datagram a core emits to every other live core and feeds their
 * replies back the same way, while run_until fires whichever live core's deadline is earliest. The
 * tests cover id labels, mutual discovery over both families, the steady query cadence, expiry,
 * goodbyes and address changes, and unicast answers to other ports. They also check that floods
 * and forgeries from other sources neither fill the caches nor hide a peer's real address.
 */
#include "mdns/mdns_core.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh::mdns {
namespace {

// Times are nanoseconds, as the core expects: kMs is 10^6 ns, kSec 10^9 ns, and kInterval (700 ms)
// is the query interval every Host's core gets.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1000 * kMs;
constexpr std::uint64_t kInterval = 700 * kMs;

IpAddr at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// Cores on one simulated link: whatever one multicasts reaches every other, in virtual time.
struct Host {
  // Every core starts at time 0 with service "svc1", so its names fall under _svc1._udp.local.
  // Setting `up` to false makes Link skip the host for both delivery and timers; `sent` counts
  // each datagram the host emitted through Link::deliver.
  explicit Host(const char* ip_text)
      : id(SecretKey::generate().public_key()), ip(ip_text), core(id, "svc1", kInterval, 0) {}
  EndpointId id;
  const char* ip;
  MdnsCore core;
  bool up = true;
  int sent = 0;
};

struct Link {
  std::vector<Host*> hosts;
  std::uint64_t now = 0;

  // Counts each datagram from `from` and gives each multicast one to every other live host, as if
  // sent from from.ip on the mDNS port. It collects their replies and then delivers each reply
  // recursively with its replier as sender, so a reply reaches the original sender and every other
  // live host, and counts towards the replier's `sent`.
  void deliver(Host& from, std::vector<Outgoing> out) {
    while (!out.empty()) {
      std::vector<std::pair<Host*, Outgoing>> next;
      for (auto& o : out) {
        from.sent++;
        for (Host* h : hosts) {
          // Unicast datagrams are counted but reach no host, since no host here is addressed
          // individually.
          if (h == &from || !h->up || o.unicast_to) continue;
          for (auto& a : h->core.receive(o.bytes, at(from.ip, kMdnsPort), now)) {
            next.emplace_back(h, std::move(a));
          }
        }
      }
      out.clear();
      for (auto& [h, o] : next) deliver(*h, {std::move(o)});
    }
  }
  // Runs every core's timers up to `until`.
  void run_until(std::uint64_t until) {
    // On each pass, the live host with the earliest deadline fires; ties go to the host listed
    // first because the comparison is strict. The loop stops once no live deadline is at or before
    // `until`, and `now` then jumps to `until`.
    for (;;) {
      Host* first = nullptr;
      for (Host* h : hosts) {
        if (h->up && (!first || h->core.next_deadline() < first->core.next_deadline())) first = h;
      }
      if (!first || first->core.next_deadline() > until) break;
      // A deadline can already lie in the past (query_soon), so the max keeps virtual time from
      // running backwards.
      now = std::max(now, first->core.next_deadline());
      deliver(*first, first->core.on_timer(now));
    }
    now = until;
  }
};

// One address with an IPv4 port; port6 0 means no IPv6 socket is announced.
LocalAddrs addrs_of(const char* ip, std::uint16_t port) {
  return {{asio::ip::make_address(ip)}, port, 0};
}

// A response saying that `id` is at `ip`:`port` under the host name <host_label>.local, as
// anyone on the link can send it (every record with cache-flush, as announcements have).
std::vector<std::uint8_t> claim(const EndpointId& id, const std::string& host_label,
                                const char* ip, std::uint16_t port, std::uint32_t ttl) {
  // The service, instance and host names mirror the shapes the core announces, so the core treats
  // the claim like a real announcement for `id`.
  const Name service{"_svc1", "_udp", "local"};
  const Name instance{id_label(id), "_svc1", "_udp", "local"};
  const Name host{host_label, "local"};
  Message m;
  m.flags = 0x8400;
  m.answers.push_back({service, kTypePtr, kClassIn, false, ttl, PtrData{instance}});
  m.answers.push_back({instance, kTypeSrv, kClassIn, true, ttl, SrvData{0, 0, port, host}});
  m.answers.push_back(
      {host, kTypeA, kClassIn, true, ttl, asio::ip::make_address_v4(ip).to_bytes()});
  // Dereferenced without a check: every message these tests build is expected to serialise.
  return *write_message(m);
}

// A distinct IPv4 address for each `n`, none of them one the other tests use.
std::string flood_ip(std::size_t n) {
  return asio::ip::address_v4(0x0a010000 + static_cast<std::uint32_t>(n)).to_string();
}

// 52 characters of 5 bits carry 260 bits, so the last character holds 1 bit of the 256-bit id plus
// 4 spare bits. The test checks the round trip, that case is ignored, that a shorter label is
// refused, and that characters outside the alphabet or with spare bits set are refused.
TEST(MdnsLabel, CarriesTheIdInOneLabel) {
  const auto id = SecretKey::generate().public_key();
  const auto label = id_label(id);
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(id_from_label(label), id);
  std::string upper = label;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(id_from_label(upper), id);
  EXPECT_FALSE(id_from_label(label.substr(1)));
  EXPECT_FALSE(id_from_label(label.substr(0, 51) + "1"));   // not in the alphabet
  EXPECT_FALSE(id_from_label(label.substr(0, 51) + "7"));   // spare bits set
}

// a announces three addresses on two ports. b's result pairs each address with its family's port
// and leaves out the link-local fe80::1. 100 ms is before a's second announcement, so the first
// one alone teaches b.
TEST(MdnsCore, PeersFindEachOtherWithBothFamilies) {
  Host a("10.0.0.1"), b("10.0.0.2");
  Link link{{&a, &b}};
  a.core.set_local_addrs({{asio::ip::make_address("10.0.0.1"), asio::ip::make_address("fd00::1"),
                           asio::ip::make_address("fe80::1")},
                          4000,
                          4001},
                         0);
  b.core.set_local_addrs(addrs_of("10.0.0.2", 5000), 0);
  link.run_until(100 * kMs);
  EXPECT_EQ(b.core.lookup(a.id, link.now),
            (std::vector<IpAddr>{at("10.0.0.1", 4000), at("fd00::1", 4001)}));
  EXPECT_EQ(a.core.lookup(b.id, link.now), (std::vector<IpAddr>{at("10.0.0.2", 5000)}));
  EXPECT_TRUE(a.core.lookup(a.id, link.now).empty());
}

// After 3 s the two announcements of each host, 1 s apart, are over. From then on each host may
// send only its own query once per kInterval: 50 intervals give exactly 50 datagrams. c knows a
// and b but not itself.
TEST(MdnsCore, IdleHostsSendOnlyTheirQueriesAtTheCadence) {
  Host a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3");
  Link link{{&a, &b, &c}};
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  b.core.set_local_addrs(addrs_of("10.0.0.2", 4000), 0);
  c.core.set_local_addrs(addrs_of("10.0.0.3", 4000), 0);
  link.run_until(3 * kSec);
  for (Host* h : link.hosts) h->sent = 0;
  link.run_until(3 * kSec + 50 * kInterval);
  // Known answers keep every responder quiet: one query per host per interval, nothing else.
  for (Host* h : link.hosts) EXPECT_EQ(h->sent, 50);
  EXPECT_EQ(c.core.known(link.now).size(), 2u);
}

// 300 s spans two and a half 120 s TTLs, so b's entries must have been renewed along the way.
// After a falls silent they outlive 60 s but not TTL + 1 s, which is past the expiry of a's last
// possible refresh.
TEST(MdnsCore, RecordsAreRefreshedBeforeTheyExpireAndDropAfter) {
  Host a("10.0.0.1"), b("10.0.0.2");
  Link link{{&a, &b}};
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  b.core.set_local_addrs(addrs_of("10.0.0.2", 4000), 0);
  link.run_until(300 * kSec);  // past two TTLs: known answers lapse at half TTL and are renewed
  EXPECT_FALSE(b.core.lookup(a.id, link.now).empty());
  a.up = false;  // gone without a goodbye
  const std::uint64_t gone = link.now;
  link.run_until(gone + 60 * kSec);
  EXPECT_FALSE(b.core.lookup(a.id, link.now).empty());
  link.run_until(gone + (kRecordTtl + 1) * kSec);
  EXPECT_TRUE(b.core.lookup(a.id, link.now).empty());
}

// Within 10 ms of the change, b sees only a's new address: the announcement replaces the old one
// rather than adding to it. The goodbye is delivered by hand because no timer sends it, and b
// forgets a at once.
TEST(MdnsCore, GoodbyeAndAddressChangeReachOthers) {
  Host a("10.0.0.1"), b("10.0.0.2");
  Link link{{&a, &b}};
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  b.core.set_local_addrs(addrs_of("10.0.0.2", 4000), 0);
  link.run_until(2 * kSec);
  a.core.set_local_addrs(addrs_of("10.0.1.1", 4000), link.now);
  link.run_until(link.now + 10 * kMs);
  EXPECT_EQ(b.core.lookup(a.id, link.now), (std::vector<IpAddr>{at("10.0.1.1", 4000)}));
  link.deliver(a, {*a.core.goodbye()});
  EXPECT_TRUE(b.core.lookup(a.id, link.now).empty());
}

// b never sets addresses, so it only queries. query_soon moves its deadline to no later than now +
// 1, and a's answer to that query alone must teach b.
TEST(MdnsCore, AnswersAQuerierThatDoesNotKnowIt) {
  Host a("10.0.0.1"), b("10.0.0.2");
  Link link{{&a}};
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  link.run_until(5 * kSec);  // a's announcements are over before b joins
  link.hosts.push_back(&b);
  b.core.query_soon(link.now);
  link.run_until(link.now + 1);
  EXPECT_EQ(b.core.lookup(a.id, link.now), (std::vector<IpAddr>{at("10.0.0.1", 4000)}));
}

// a's own first output is discarded, so only the datagrams built below reach it.
TEST(MdnsCore, AnswersOtherPortsByUnicastAndIgnoresTheirResponses) {
  Host a("10.0.0.1"), b("10.0.0.2");
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  b.core.set_local_addrs(addrs_of("10.0.0.2", 4000), 0);
  (void)a.core.on_timer(0);
  auto b_out = b.core.on_timer(0);  // b's announcement, then its query
  ASSERT_EQ(b_out.size(), 2u);
  // A response from a port other than 5353 teaches nothing.
  EXPECT_TRUE(a.core.receive(b_out[0].bytes, at("10.0.0.2", 40000), 0).empty());
  EXPECT_TRUE(a.core.lookup(b.id, 0).empty());
  // A query from such a port gets a unicast answer with its id and short TTLs.
  Message q;
  q.id = 77;
  q.questions.push_back({{"_svc1", "_udp", "local"}, kTypePtr, kClassIn, false});
  const auto answers = a.core.receive(*write_message(q), at("10.0.0.2", 40000), 0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].unicast_to, at("10.0.0.2", 40000));
  const auto m = parse_message(answers[0].bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 77);
  ASSERT_FALSE(m->answers.empty());
  EXPECT_EQ(m->answers[0].ttl, 10u);
}

// Neither SRV instance may be learnt: one belongs to another service, and one has a label
// id_from_label rejects. The A record for h.local then has no instance to serve, and a response
// yields nothing to send.
TEST(MdnsCore, IgnoresOtherServicesAndMalformedNames) {
  Host a("10.0.0.1");
  a.core.set_local_addrs(addrs_of("10.0.0.1", 4000), 0);
  const auto other = SecretKey::generate().public_key();
  Message m;
  m.flags = 0x8400;
  const Name wrong_service{id_label(other), "_other", "_udp", "local"};
  const Name bad_label{"not-an-id", "_svc1", "_udp", "local"};
  for (const Name& inst : {wrong_service, bad_label}) {
    m.answers.push_back({inst, kTypeSrv, kClassIn, true, 120, SrvData{0, 0, 1, {"h", "local"}}});
  }
  m.answers.push_back({{"h", "local"}, kTypeA, kClassIn, true, 120, AData{10, 0, 0, 9}});
  EXPECT_TRUE(a.core.receive(*write_message(m), at("10.0.0.9", kMdnsPort), 0).empty());
  EXPECT_TRUE(a.core.known(0).empty());
}

// The three cases stress different bounds of the caches: one source with many instances, many
// sources with one each, and a mix. Each claim arrives at a distinct time (its index) with the
// largest TTL, so their expiries differ and nothing expires during the flood.
TEST(MdnsCore, FloodsOfForgedInstancesNeitherKeepOutARealPeerNorStopLearning) {
  constexpr std::uint32_t kForever = 0xffffffff;
  const struct {
    std::size_t sources, per_source;
  } kCases[] = {{1, 400}, {400, 1}, {25, 25}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sources << " sources x " << c.per_source);
    Host a("10.0.0.1"), b("10.0.0.2");
    b.core.set_local_addrs(addrs_of("10.0.0.2", 5000), 0);
    std::optional<EndpointId> last;
    std::string last_ip;
    for (std::size_t s = 0; s < c.sources; ++s) {
      last_ip = flood_ip(s);
      for (std::size_t i = 0; i < c.per_source; ++i) {
        last = SecretKey::generate().public_key();
        const auto bytes = claim(*last, "h" + std::to_string(i), last_ip.c_str(), 4444, kForever);
        (void)a.core.receive(bytes, at(last_ip.c_str(), kMdnsPort), s * c.per_source + i);
      }
    }
    // One past the time of the last claim, so every claim has already been received.
    const std::uint64_t now = c.sources * c.per_source;
    EXPECT_LT(a.core.known(now).size(), c.sources * c.per_source);  // bounded
    // The newest forged instance was taken: something older made room for it.
    EXPECT_EQ(a.core.lookup(*last, now), (std::vector<IpAddr>{at(last_ip.c_str(), 4444)}));
    // The link starts at `now`, so b's announcement is received at the same time as the lookups.
    Link link{{&a, &b}, now};
    link.deliver(b, b.core.on_timer(now));
    EXPECT_EQ(a.core.lookup(b.id, link.now), (std::vector<IpAddr>{at("10.0.0.2", 5000)}));
  }
}

// A 120 s TTL is honoured: still known at 119 s, gone at 121 s. The largest TTL is still known at
// 119 s but gone by 10 minutes, so the learnt lifetime is capped somewhere in that span whatever
// the sender asks for.
TEST(MdnsCore, LearntRecordsLiveAFewMinutesAtMostWhateverTheirTtl) {
  const auto id = SecretKey::generate().public_key();
  const struct {
    std::uint32_t ttl;
    std::uint64_t at;
    bool known;
  } kCases[] = {
      {120, 119 * kSec, true},        {120, 121 * kSec, false},
      {0xffffffff, 119 * kSec, true}, {0xffffffff, 10 * 60 * kSec, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "ttl " << c.ttl << " at " << c.at / kSec << " s");
    Host a("10.0.0.1");
    (void)a.core.receive(claim(id, "h", "10.0.0.9", 4444, c.ttl), at("10.0.0.9", kMdnsPort), 0);
    (void)a.core.on_timer(c.at);
    EXPECT_EQ(!a.core.lookup(id, c.at).empty(), c.known);
  }
}

TEST(MdnsCore, ForgedAnswersForAKnownIdDoNotHideItsRealAddress) {
  const IpAddr real = at("10.0.0.2", 5000);
  const IpAddr forged = at("10.0.0.66", 4444);
  enum class Forgery { kOtherHost, kSameHostFlushed, kGoodbye };
  const struct {
    const char* name;
    Forgery forgery;
    bool after_real;
    std::vector<IpAddr> want;
  } kCases[] = {
      {"other host", Forgery::kOtherHost, false, {real, forged}},
      {"other host", Forgery::kOtherHost, true, {real, forged}},
      {"same host, flushed", Forgery::kSameHostFlushed, false, {real, forged}},
      {"same host, flushed", Forgery::kSameHostFlushed, true, {real, forged}},
      {"goodbye", Forgery::kGoodbye, false, {real}},
      {"goodbye", Forgery::kGoodbye, true, {real}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.after_real ? ", after" : ", before")
                                    << " the real announcement");
    Host a("10.0.0.1"), b("10.0.0.2");
    b.core.set_local_addrs(addrs_of("10.0.0.2", 5000), 0);
    // The first datagram of b's first on_timer is its announcement. b_host assumes b's host label
    // is its id label, as the core's <label>.local host name has.
    const auto real_announcement = b.core.on_timer(0).front().bytes;
    const std::string b_host = id_label(b.id);
    std::vector<std::uint8_t> forgery;
    switch (c.forgery) {
      case Forgery::kOtherHost:
        forgery = claim(b.id, "elsewhere", "10.0.0.66", 4444, 120);
        break;
      case Forgery::kSameHostFlushed:
        forgery = claim(b.id, b_host, "10.0.0.66", 4444, 120);
        break;
      case Forgery::kGoodbye:
        forgery = claim(b.id, b_host, "10.0.0.2", 5000, 0);
        break;
    }
    const auto from_b = at("10.0.0.2", kMdnsPort);
    const auto from_forger = at("10.0.0.66", kMdnsPort);
    // Receive times 1, 2 and 3 keep the order of arrival, and the lookup at 4 comes after all of
    // them.
    if (!c.after_real) (void)a.core.receive(forgery, from_forger, 1);
    (void)a.core.receive(real_announcement, from_b, 2);
    if (c.after_real) (void)a.core.receive(forgery, from_forger, 3);
    EXPECT_EQ(a.core.lookup(b.id, 4), c.want);
    EXPECT_EQ(a.core.known(4), std::vector<EndpointId>{b.id});
  }
}

}  // namespace
}  // namespace mesh::mdns
