// The path layer's classifier over the simulated link: which received datagrams it is asked
// about, and that what it declines is routed like QUIC.
#include "path/path_layer.h"

#include <cstdint>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "sim/sim_network.h"
#include "sim/virtual_clock.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

IpAddr at(const char* a, std::uint16_t port) { return IpAddr(asio::ip::make_address(a), port); }

// Closes the layer and the peer's socket, so neither keeps the network alive.
asio::awaitable<void> close_both(std::shared_ptr<PathLayer> paths,
                                 std::shared_ptr<Transport> from, bool* closed) {
  co_await paths->close();
  co_await from->close();
  *closed = true;
}

struct Case {
  const char* name;
  bool with_classifier;
  std::uint8_t first;  // the datagram's first byte
  bool take;           // whether the classifier takes it when asked
  bool asked;          // whether the classifier must be asked
  bool unrouted;       // whether it must then be routed like QUIC (no route knows its id)
};

TEST(PathLayerSim, ClassifierSeesOnlyDatagramsWithTheTwoTopBitsClear) {
  const Case cases[] = {
      {"taken", true, 0x00, true, true, false},
      {"declined", true, 0x00, false, true, true},
      {"fixed bit set", true, 0x40, true, false, true},
      {"no classifier", false, 0x00, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualTimeDriver driver;
    auto net = std::make_shared<sim::SimNetwork>(driver.executor(), driver.clock(), 1,
                                                 sim::LinkProfile{"plain"});
    const IpAddr own = at("127.0.0.1", 1000);
    const IpAddr peer = at("127.0.0.2", 1000);
    int asked = 0;
    int unrouted = 0;
    PathLayer::Classifier classify;
    if (c.with_classifier) {
      classify = [&asked, take = c.take](const PacketView&) {
        ++asked;
        return take;
      };
    }
    auto paths = PathLayer::make(driver.executor(), net->attach(own), nullptr, classify);
    paths->start([&unrouted](Datagram&&) { ++unrouted; });
    auto from = net->attach(peer);
    from->start(asio::make_strand(driver.executor()), [](std::span<const PacketView>) {});

    std::vector<std::uint8_t> bytes(40, 0x5a);
    bytes[0] = c.first;
    from->send(0, own, bytes, bytes.size());
    ASSERT_TRUE(driver.run_until([&] { return asked + unrouted > 0; }, 1s));
    driver.run_for(10ms);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(unrouted, c.unrouted ? 1 : 0);

    bool closed = false;
    asio::co_spawn(driver.executor(), close_both(paths, from, &closed), asio::detached);
    ASSERT_TRUE(driver.run_until([&closed] { return closed; }, 1s));
  }
}

}  // namespace
}  // namespace mesh
