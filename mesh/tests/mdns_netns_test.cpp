// Local-network lookup between hosts made of network namespaces: three hosts on one bridge, each
// running its endpoints on an io_context whose thread lives in the host's namespace. Dials by id
// alone, goodbyes, address changes, hostile packets, and interoperability with python3-zeroconf.
// Needs root to make the namespaces; skipped otherwise. Nothing here touches a real network.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bridged_hosts.h"
#include "endpoint/endpoint_shell.h"
#include "mdns/dns_message.h"
#include "mdns/mdns_core.h"
#include "mesh/endpoint.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Shorter than the loopback fixture's limit; applies to the explicit future waits in these tests.
constexpr auto kDeadline = 20s;
constexpr const char* kAlpn = "lorquin/test/1";

using lorquin::netns::BridgedHosts;
using lorquin::netns::sh;

// A host's thread and the endpoints it binds there.
class HostThread : public lorquin::netns::HostThread {
 public:
  using lorquin::netns::HostThread::HostThread;

  Endpoint bind() {
    // Binds the wildcard address of each family, so the endpoint's local addresses include the
    // host's bridge address. The lookup settings name the service that announcement() also uses.
    EndpointSettings s{SecretKey::generate(),
                       {kAlpn},
                       nullptr,
                       {{udp::endpoint(asio::ip::address_v4::any(), 0), true},
                        {udp::endpoint(asio::ip::address_v6::any(), 0), false}},
                       {},
                       LocalNetworkLookup{"lorquin-own1", 700ms},
                       {}};
    // Run on the host's thread, so the endpoint's sockets are opened in that host's namespace.
    auto ep = run(Endpoint::bind(io().get_executor(), std::move(s)));
    EXPECT_TRUE(ep.ok());
    return std::move(ep).value();
  }
};

std::shared_ptr<mdns::MdnsService> lookup_of(const Endpoint& ep) {
  return EndpointShell::of(ep)->mdns;
}

IpAddr v4(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// Returns the port of the first IPv4 local address, or 0 when there is none. The two sockets are
// bound to port 0, so their ports can differ, and the tests compare against the IPv4 one.
std::uint16_t v4_port(const Endpoint& ep) {
  for (const auto& a : ep.local_addrs()) {
    if (a.address().is_v4()) return a.port();
  }
  return 0;
}

// Follows the lookup of `peer` until `done` holds for its addresses; the addresses then.
template <typename Done>
asio::awaitable<std::vector<IpAddr>> lookup_until(std::shared_ptr<mdns::MdnsService> svc,
                                                  EndpointId peer, Done done) {
  // lookup reads the current answer at once. next_lookup waits for an answer that differs from the
  // one passed in.
  std::vector<IpAddr> addrs = svc->lookup(peer);
  while (!done(addrs)) {
    auto next = co_await svc->next_lookup(peer, addrs);
    // When the wait ends without a new answer, the last one is returned so the caller's assertion
    // shows what was seen.
    if (!next) break;
    addrs = std::move(*next);
  }
  co_return addrs;
}

asio::awaitable<Result<Connection>> dial_by_id(Endpoint from, EndpointId peer) {
  // No relay and no direct addresses are given, so connect can only find the peer through the
  // local-network lookup.
  auto hs = co_await from.connect(PeerAddr{peer, std::nullopt, {}}, kAlpn, {});
  if (!hs) co_return hs.error();
  co_return co_await hs->wait();
}

asio::awaitable<Result<Connection>> serve_one(Endpoint server) {
  auto in = co_await server.accept();
  if (!in) co_return Errc::kEndpointClosed;
  auto hs = std::move(*in).accept();
  if (!hs) co_return hs.error();
  co_return co_await hs->wait();
}

class MdnsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When SetUp skips, TearDown still runs; resetting empty hosts and an empty net_ does nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces; skipped";
    // Host i gets address 10.77.0.i on the bridge, as the expected values below rely on.
    net_.emplace(3);
    ASSERT_TRUE(net_->ok()) << "could not build the namespaces (ip netns, veth, bridge)";
    for (int i = 0; i < 3; ++i) {
      hosts_[i] = std::make_unique<HostThread>(net_->host(i + 1));
      ASSERT_TRUE(hosts_[i]->ok()) << "could not enter " << net_->host(i + 1);
    }
  }
  void TearDown() override {
    // Hosts are reset before net_, so each host's thread has ended before the namespaces it runs
    // in are removed.
    for (auto& h : hosts_) h.reset();
    net_.reset();
  }
  // One-based, to match net_->host(i).
  HostThread& host(int i) { return *hosts_[i - 1]; }

  std::optional<BridgedHosts> net_;
  std::unique_ptr<HostThread> hosts_[3];
};

TEST_F(MdnsNetnsTest, DialByIdAloneFindsThePeerAndConnects) {
  Endpoint a = host(1).bind();
  Endpoint b = host(2).bind();
  Endpoint b2 = host(2).bind();  // two endpoints in one process on one host
  // The accept is pending on host 2 before host 1 dials.
  auto served = asio::co_spawn(host(2).io(), serve_one(b), asio::use_future);
  auto conn = host(1).run(dial_by_id(a, b.public_key()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(conn->remote_id(), b.public_key());
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  // b2 shares b's host. Its lookup still yields only b's bridge address with the port of b's IPv4
  // socket.
  const auto same_host = host(2).run(lookup_of(b2)->resolve(b.public_key()));
  EXPECT_EQ(same_host, (std::vector<IpAddr>{v4("10.77.0.2", v4_port(b))}));
  host(1).run(a.close());
  host(2).run(b.close());
  host(2).run(b2.close());
}

TEST_F(MdnsNetnsTest, GoodbyeRemovesAClosedEndpointAndAddressChangesArePickedUp) {
  Endpoint b = host(2).bind();
  Endpoint c = host(3).bind();
  auto svc = lookup_of(c);
  const auto id = b.public_key();
  EXPECT_EQ(host(3).run(svc->resolve(id)), (std::vector<IpAddr>{v4("10.77.0.2", v4_port(b))}));

  // Adds a second address to host 2's bridge interface. Host 3's lookup must then report both
  // addresses of b without b being rebound.
  ASSERT_TRUE(sh("ip -n " + net_->host(2) + " addr add 10.77.0.22/24 dev " + net_->veth(2)));
  const IpAddr added = v4("10.77.0.22", v4_port(b));
  const auto changed = host(3).run(lookup_until(svc, id, [added](const std::vector<IpAddr>& a) {
    return std::find(a.begin(), a.end(), added) != a.end();
  }));
  // The original address stays first and the new one follows.
  EXPECT_EQ(changed, (std::vector<IpAddr>{v4("10.77.0.2", v4_port(b)), added}));

  // The records live 120 s: only the goodbye can empty the cache within the deadline.
  host(2).run(b.close());
  const auto after = host(3).run(
      lookup_until(svc, id, [](const std::vector<IpAddr>& a) { return a.empty(); }));
  EXPECT_TRUE(after.empty());
  host(3).run(c.close());
}

// An announcement of `id` at `ip`:4444, as bytes.
std::vector<std::uint8_t> announcement(const EndpointId& id,
                                       mdns::AData ip = mdns::AData{10, 77, 0, 9}) {
  using namespace mdns;
  const std::string label = id_label(id);
  const Name service{"_lorquin-own1", "_udp", "local"};
  const Name instance{label, "_lorquin-own1", "_udp", "local"};
  const Name host{label, "local"};
  Message m;
  // The flag value and the 120-second lifetimes are the ones the records below carry.
  m.flags = 0x8400;
  // PTR from the service name to the instance, SRV from the instance to the host name and port
  // 4444, A from the host name to ip. Together they let a lookup turn an id into ip:4444.
  m.answers.push_back({service, kTypePtr, kClassIn, false, 120, PtrData{instance}});
  m.answers.push_back({instance, kTypeSrv, kClassIn, true, 120, SrvData{0, 0, 4444, host}});
  m.answers.push_back({host, kTypeA, kClassIn, true, 120, ip});
  return *write_message(m);
}

// Multicasts `packets` in order from the mDNS port of the host whose interface has `ip`.
asio::awaitable<bool> multicast_from_mdns_port(std::string ip,
                                               std::vector<std::vector<std::uint8_t>> packets) {
  udp::socket s(co_await asio::this_coro::executor);
  // Both reuse options let this socket bind the mDNS port even while another socket in the
  // namespace holds it.
  s.open(udp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  const int on = 1;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  s.bind({asio::ip::address_v4::any(), mdns::kMdnsPort});
  // Multicast leaves through the interface holding ip, which is this host's bridge interface.
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(ip)));
  for (const auto& p : packets) {
    // Each send is awaited before the next, so the packets leave in the given order.
    co_await s.async_send_to(
        asio::buffer(p), udp::endpoint(asio::ip::make_address("224.0.0.251"), mdns::kMdnsPort),
        asio::use_awaitable);
  }
  co_return true;
}

TEST_F(MdnsNetnsTest, DialByIdReachesThePeerPastAForgedAddressForIt) {
  Endpoint a = host(1).bind();
  Endpoint b = host(2).bind();
  auto svc = lookup_of(a);
  const auto id = b.public_key();
  const IpAddr real = v4("10.77.0.2", v4_port(b));
  EXPECT_EQ(host(1).run(svc->resolve(id)), std::vector<IpAddr>{real});
  // h3 claims the id for h1's own address, where nothing listens on the port: tried first, it
  // never answers.
  const IpAddr forged = v4("10.77.0.1", 4444);
  host(3).run(multicast_from_mdns_port("10.77.0.3", {announcement(id, {10, 77, 0, 1})}));
  const auto both = host(1).run(lookup_until(svc, id, [forged](const std::vector<IpAddr>& a) {
    return std::find(a.begin(), a.end(), forged) != a.end();
  }));
  // The forged address comes first in the lookup's answer, so the dial below must get past it to
  // reach the real one.
  ASSERT_EQ(both, (std::vector<IpAddr>{forged, real}));

  auto served = asio::co_spawn(host(2).io(), serve_one(b), asio::use_future);
  auto conn = host(1).run(dial_by_id(a, id));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(conn->remote_id(), id);
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  host(1).run(a.close());
  host(2).run(b.close());
}

TEST_F(MdnsNetnsTest, HostilePacketsAreDroppedWithoutEffect) {
  Endpoint c = host(3).bind();
  auto svc = lookup_of(c);
  std::vector<EndpointId> hostile_ids;
  std::vector<std::vector<std::uint8_t>> hostile;
  // One fresh id per malformed announcement, each checked at the end to be absent from the cache.
  for (int i = 0; i < 4; ++i) hostile_ids.push_back(SecretKey::generate().public_key());
  {
    auto p = announcement(hostile_ids[0]);  // trailing bytes
    p.push_back(0);
    hostile.push_back(p);
  }
  {
    auto p = announcement(hostile_ids[1]);  // one more answer counted than present
    // Byte 7 is the low byte of the answer count in the 12-byte DNS header.
    p[7] += 1;
    hostile.push_back(p);
  }
  {
    auto p = announcement(hostile_ids[2]);  // the last record's data runs past the end
    p.pop_back();
    hostile.push_back(p);
  }
  {
    auto p = announcement(hostile_ids[3]);  // a question whose name points into itself
    // Byte 5 is the low byte of the question count, now one. The question inserted right after the
    // header is a label "x" followed by a compression pointer to offset 12, its own start, then
    // type 12 and class 1.
    p[5] = 1;
    p.insert(p.begin() + 12, {0x01, 'x', 0xc0, 12, 0, 12, 0, 1});
    hostile.push_back(p);
  }
  // A bare header claiming 0xffff questions and 0xffff answers with nothing after it.
  hostile.push_back(std::vector<std::uint8_t>{0, 0, 0x84, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});
  const auto marker = SecretKey::generate().public_key();

  // Sent from h1's mDNS port, in order, with a valid announcement last.
  host(1).run(multicast_from_mdns_port("10.77.0.1", [&] {
    auto all = hostile;
    // The valid marker goes last. Resolving it shows the lookup still accepts records after the
    // hostile packets sent before it.
    all.push_back(announcement(marker));
    return all;
  }()));

  EXPECT_EQ(host(3).run(svc->resolve(marker)), (std::vector<IpAddr>{v4("10.77.0.9", 4444)}));
  // lookup reads the cache without waiting, so these checks see what the hostile packets left
  // there.
  for (const auto& id : hostile_ids) EXPECT_TRUE(svc->lookup(id).empty());
  host(3).run(c.close());
}

// Runs `command` and returns its standard output, or none when it fails.
std::optional<std::string> output_of(const std::string& command) {
  // The command runs through the shell. A nonzero exit status from pclose also yields none, so a
  // script that fails or cannot import its module gives no output.
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  if (::pclose(f) != 0) return std::nullopt;
  return out;
}

// The directory comes from the build as a macro.
const std::string kScript = std::string(LORQUIN_MESH_TESTS_DIR) + "/mdns_zeroconf.py";
// Debian's interpreter, which python3-zeroconf installs into.
const std::string kPython = "/usr/bin/python3";

// The lookup's answer for `peer`, or nothing once `limit` passes.
asio::awaitable<std::vector<IpAddr>> resolve_within(std::shared_ptr<mdns::MdnsService> svc,
                                                    EndpointId peer,
                                                    std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The race's result is a variant. Index 0 means resolve finished first, and the timer is then
  // cancelled. A timeout yields an empty list.
  auto raced = co_await (svc->resolve(peer) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::vector<IpAddr>{};
}

TEST_F(MdnsNetnsTest, ZeroconfBrowsesOurEndpointsWithTheirAddresses) {
  Endpoint b = host(2).bind();
  Endpoint c = host(3).bind();
  // Runs the script's browse in host 1's namespace with a 15 and both instance labels. The script
  // prints one "label port address" line per instance.
  auto out = output_of("ip netns exec " + net_->host(1) + " " + kPython + " " + kScript +
                       " browse 15 " + mdns::id_label(b.public_key()) + " " +
                       mdns::id_label(c.public_key()));
  ASSERT_TRUE(out) << "python3-zeroconf did not resolve both endpoints (is it installed?)";
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  // Both lists are sorted, so the order in which instances were found does not matter.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      mdns::id_label(b.public_key()) + " " + std::to_string(v4_port(b)) + " 10.77.0.2\n",
      mdns::id_label(c.public_key()) + " " + std::to_string(v4_port(c)) + " 10.77.0.3\n"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  host(2).run(b.close());
  host(3).run(c.close());
}

TEST_F(MdnsNetnsTest, OurLookupResolvesAnInstanceZeroconfAnnounces) {
  Endpoint a = host(1).bind();  // shares h1's mDNS port with the python process
  const auto id = SecretKey::generate().public_key();
  // Opened for writing, so the script's input stays open and its instance stays announced until
  // pclose. Its output is discarded.
  FILE* announcer = ::popen(("ip netns exec " + net_->host(1) + " " + kPython + " " + kScript +
                             " announce " + mdns::id_label(id) + " 10.77.0.1 4555 >/dev/null")
                                .c_str(),
                            "w");
  ASSERT_NE(announcer, nullptr);
  // resolve_within ends with an empty list after 15 s, instead of waiting out run's longer
  // deadline.
  const auto found = host(1).run(resolve_within(lookup_of(a), id, 15s));
  EXPECT_EQ(found, (std::vector<IpAddr>{v4("10.77.0.1", 4555)}));
  ::pclose(announcer);  // the end of its input withdraws the instance
  host(1).run(a.close());
}

}  // namespace
}  // namespace mesh
