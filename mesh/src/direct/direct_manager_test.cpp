// The direct-path manager over the simulated link in virtual time, against a peer the test
// plays by hand with its own key: candidates sealed over the "relay" path, probes to the
// peer's candidates, spoofed and replayed messages, fallback and return.
#include "direct/direct_manager.h"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "direct/classifier.h"
#include "direct/wire_addr_ip.h"
#include "sim/sim_network.h"
#include "sim/virtual_clock.h"

namespace mesh::direct {
namespace {

using namespace std::chrono_literals;

// An address and port, used for the simulated sockets of both sides.
IpAddr at(const char* a, std::uint16_t port) { return IpAddr(asio::ip::make_address(a), port); }

// Distinct fill bytes give distinct keys: 1 is the manager, 2 the hand-played peer, 3 a stranger.
std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return s;
}

// Records every path the manager hands to the connection, in order, so tests can check both moves
// and their absence.
struct Recorder : PathUser {
  std::vector<RealPath> moves;
  void use_path(const RealPath& p) override { moves.push_back(p); }
};

// One socket of the hand-played peer: keeps what arrives, opened with the peer's key.
struct PeerSocket {
  std::shared_ptr<Transport> transport;
  std::vector<Sealer::Opened> got;
};

class DirectManagerSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager is made after the path layer and placed in the slot before the layer starts, the
    // order the classifier needs; with no relay URLs no STUN is sent.
    net_ = std::make_shared<sim::SimNetwork>(driver_.executor(), driver_.clock(), 1,
                                             sim::LinkProfile{"plain"});
    auto slot = std::make_shared<std::weak_ptr<DirectManager>>();
    paths_ = PathLayer::make(driver_.executor(), net_->attach(kOwn), nullptr, classifier(slot));
    manager_ = std::make_shared<DirectManager>(paths_, driver_.clock(), seed(1),
                                               std::vector<std::string>{}, nullptr);
    *slot = manager_;
    paths_->start([](Datagram&&) {});
    // The peer's relay and both candidate addresses each get their own simulated socket.
    for (auto addr : {kRelay, kCand1, kCand2}) listen(addr);
  }
  // Every transport closes, so none keeps the network or the test's receivers alive.
  void TearDown() override {
    // stop() must run on the strand, and every transport must be closed, or the simulated network
    // and the receivers would stay alive.
    asio::post(paths_->strand(), [m = manager_] { m->stop(); });
    bool closed = false;
    asio::co_spawn(
        driver_.executor(),
        [this, &closed]() -> asio::awaitable<void> {
          co_await paths_->close();
          for (auto& [addr, s] : sockets_) co_await s.transport->close();
          closed = true;
        },
        asio::detached);
    // The test fails if closing takes more than one second of virtual time.
    EXPECT_TRUE(driver_.run_until([&closed] { return closed; }, 1s));
  }

  void listen(const IpAddr& addr) {
    auto& s = sockets_[addr];
    s.transport = net_->attach(addr);
    s.transport->start(asio::make_strand(driver_.executor()),
                       [this, addr](std::span<const PacketView> packets) {
                         for (const auto& p : packets) {
                           if (auto o = peer_.open(p.bytes)) sockets_[addr].got.push_back(*o);
                         }
                       });
  }
  void send_from(const IpAddr& from, const std::vector<std::uint8_t>& bytes) {
    // The peer's messages go to the manager's own address kOwn, as if sent from `from`.
    sockets_[from].transport->send(0, kOwn, bytes, bytes.size());
  }
  template <typename M>
  std::vector<M> taken(const IpAddr& addr) {
    std::vector<M> out;
    for (const auto& o : sockets_[addr].got) {
      if (const auto* m = std::get_if<M>(&o.message)) out.push_back(*m);
    }
    return out;
  }
  void attach() {
    asio::post(paths_->strand(), [this] {
      // The relay path is the manager's socket 0 towards kRelay, a plain simulated address
      // standing in for the relay.
      manager_->attach(user_, peer_.id(), RealPath{0, kRelay});
    });
  }
  void answer_last_probe(const IpAddr& addr, const Sealer& as, const IpAddr& from) {
    const auto probes = taken<Probe>(addr);
    ASSERT_FALSE(probes.empty());
    // The answer is sealed by `as` to the manager's key, echoes the newest probe seen at `addr`,
    // and is sent from `from`, so each of those can be varied on its own.
    send_from(from, as.seal(Sealer(seed(1)).id(), Answer{probes.back().tx, to_wire(kOwn)}));
  }

  const IpAddr kOwn = at("127.0.0.1", 1000);
  const IpAddr kRelay = at("127.0.0.2", 7);
  const IpAddr kCand1 = at("127.0.0.3", 9);
  const IpAddr kCand2 = at("127.0.0.4", 9);
  sim::VirtualTimeDriver driver_;
  std::shared_ptr<sim::SimNetwork> net_;
  std::shared_ptr<PathLayer> paths_;
  std::shared_ptr<DirectManager> manager_;
  std::shared_ptr<Recorder> user_ = std::make_shared<Recorder>();
  Sealer peer_{seed(2)};
  std::map<IpAddr, PeerSocket> sockets_;
};

TEST_F(DirectManagerSim, SendsCandidatesOverTheRelayAndProbesThePeers) {
  attach();
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Candidates>(kRelay).empty(); }, 1s));
  // kOwn is a specific address and no public address is known, so it is the only candidate.
  EXPECT_EQ(taken<Candidates>(kRelay).front().addrs, std::vector<WireAddr>{to_wire(kOwn)});
  send_from(kRelay, peer_.seal(Sealer(seed(1)).id(), Candidates{10, {to_wire(kCand1)}}));
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Probe>(kCand1).empty(); }, 1s));
  EXPECT_TRUE(user_->moves.empty());

  // Answers that must change nothing: from another address than the probed one, to a
  // transaction never sent, and sealed by a key that is not the peer's.
  const Sealer stranger(seed(3));
  // From the relay address the transaction is not one probed on that path, so no chooser accepts
  // it.
  answer_last_probe(kCand1, peer_, kRelay);
  send_from(kCand1, peer_.seal(Sealer(seed(1)).id(), Answer{TxId{9, 9, 9}, to_wire(kOwn)}));
  // The stranger has no record with an attached connection, so the manager drops its answer before
  // any chooser sees it.
  answer_last_probe(kCand1, stranger, kCand1);
  driver_.run_for(50ms);
  EXPECT_TRUE(user_->moves.empty());

  // The real answer moves the connection.
  answer_last_probe(kCand1, peer_, kCand1);
  ASSERT_TRUE(driver_.run_until([&] { return !user_->moves.empty(); }, 1s));
  // The move names socket 0, the one the path layer chose to reach kCand1.
  EXPECT_EQ(user_->moves.back(), (RealPath{0, kCand1}));
}

TEST_F(DirectManagerSim, ReplayedCandidatesAreIgnored) {
  attach();
  const auto old = peer_.seal(Sealer(seed(1)).id(), Candidates{10, {to_wire(kCand1)}});
  send_from(kRelay, old);
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Probe>(kCand1).empty(); }, 1s));
  send_from(kRelay, peer_.seal(Sealer(seed(1)).id(), Candidates{11, {to_wire(kCand2)}}));
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Probe>(kCand2).empty(); }, 1s));
  const auto before = taken<Probe>(kCand1).size();
  // Sequence 10 is not newer than 11, so the stored list keeps only kCand2 and kCand1 is pruned
  // from probing.
  send_from(kRelay, old);  // replayed: kCand1 must not come back
  driver_.run_for(10s);
  EXPECT_EQ(taken<Probe>(kCand1).size(), before);
  // Over ten seconds kCand2 keeps being probed on its retry schedule, more than five times.
  EXPECT_GT(taken<Probe>(kCand2).size(), 5u);
}

TEST_F(DirectManagerSim, FallsBackToTheRelayWhenTheDirectPathGoesQuietAndReturns) {
  attach();
  send_from(kRelay, peer_.seal(Sealer(seed(1)).id(), Candidates{10, {to_wire(kCand1)}}));
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Probe>(kCand1).empty(); }, 1s));
  answer_last_probe(kCand1, peer_, kCand1);
  ASSERT_TRUE(driver_.run_until([&] { return user_->moves.size() == 1; }, 1s));
  // No more answers: back on the relay within 2 s.
  const auto quiet = driver_.elapsed();
  ASSERT_TRUE(driver_.run_until([&] { return user_->moves.size() == 2; }, 5s));
  EXPECT_EQ(user_->moves.back(), (RealPath{0, kRelay}));
  // The test expects the quiet direct path to be abandoned within two seconds under the default
  // timing.
  EXPECT_LE(driver_.elapsed() - quiet, 2s);
  // The path is still probed; an answer brings the connection back.
  const auto probes = taken<Probe>(kCand1).size();
  // A path that answered before keeps being probed after it goes quiet, so a new answer can
  // restore it.
  ASSERT_TRUE(driver_.run_until([&] { return taken<Probe>(kCand1).size() > probes; }, 2s));
  answer_last_probe(kCand1, peer_, kCand1);
  ASSERT_TRUE(driver_.run_until([&] { return user_->moves.size() == 3; }, 1s));
  EXPECT_EQ(user_->moves.back(), (RealPath{0, kCand1}));
}

TEST_F(DirectManagerSim, DetachForgetsOnlyThatConnection) {
  const auto other = std::make_shared<Recorder>();
  attach();
  asio::post(paths_->strand(), [this, other] {
    manager_->attach(other, peer_.id(), RealPath{0, kRelay});
  });
  send_from(kRelay, peer_.seal(Sealer(seed(1)).id(), Candidates{10, {to_wire(kCand1)}}));
  ASSERT_TRUE(driver_.run_until([&] { return !taken<Probe>(kCand1).empty(); }, 1s));
  bool detached = false;
  asio::post(paths_->strand(), [this, &detached] {
    // A fresh Recorder has a different owner, so nothing matches and both connections stay
    // attached.
    manager_->detach(std::make_shared<Recorder>());  // never attached: changes nothing
    manager_->detach(user_);
    detached = true;
  });
  ASSERT_TRUE(driver_.run_until([&] { return detached; }, 1s));
  // Every probe sent after the detach is answered: only the remaining connection moves.
  const auto before = taken<Probe>(kCand1).size();
  ASSERT_TRUE(driver_.run_until([&] { return taken<Probe>(kCand1).size() > before; }, 2s));
  const auto probes = taken<Probe>(kCand1);
  // Each chooser knows only its own probe ids, so every probe since the detach is answered to make
  // sure one of them belongs to the remaining connection.
  for (auto i = before; i < probes.size(); ++i) {
    send_from(kCand1, peer_.seal(Sealer(seed(1)).id(), Answer{probes[i].tx, to_wire(kOwn)}));
  }
  ASSERT_TRUE(driver_.run_until([&] { return !other->moves.empty(); }, 1s));
  driver_.run_for(50ms);
  EXPECT_EQ(other->moves.back(), (RealPath{0, kCand1}));
  // The detached connection's chooser is gone, so answers to its earlier probes move nothing.
  EXPECT_TRUE(user_->moves.empty());
}

}  // namespace
}  // namespace mesh::direct
