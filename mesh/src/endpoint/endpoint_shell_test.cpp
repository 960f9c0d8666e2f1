// The endpoint core's lifetime: dropping the last handle starts the close, and the close runs
// to its end (the sockets closed) even when the handle goes before anything has run. Over the
// simulated link in virtual time.
#include "endpoint/endpoint_shell.h"

#include <chrono>
#include <memory>

#include <asio/ip/address_v4.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "sim/sim_network.h"
#include "sim/virtual_clock.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

// A transport that tells when its close has completed.
class ClosingTransport final : public Transport {
 public:
  ClosingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<bool> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}

  std::vector<IpAddr> local_addrs() const override { return inner_->local_addrs(); }
  void start(asio::strand<asio::any_io_executor> strand, Receiver receiver) override {
    inner_->start(std::move(strand), std::move(receiver));
  }
  void send(std::size_t socket, const IpAddr& remote, std::span<const std::uint8_t> bytes,
            std::size_t segment) override {
    inner_->send(socket, remote, bytes, segment);
  }
  asio::awaitable<void> close() override {
    auto inner = inner_;
    auto closed = closed_;
    co_await inner->close();
    *closed = true;
  }

 private:
  const std::shared_ptr<Transport> inner_;
  const std::shared_ptr<bool> closed_;
};

TEST(EndpointShell, LastHandleDroppedBeforeAnythingRunsStillCloses) {
  if (sodium_init() < 0) GTEST_FAIL() << "sodium_init";
  sim::VirtualTimeDriver driver;
  auto net = std::make_shared<sim::SimNetwork>(driver.executor(), driver.clock(), 1,
                                               sim::LinkProfile{"clean"});
  auto closed = std::make_shared<bool>(false);
  {
    SecretKey key = SecretKey::generate();
    auto identity = TlsIdentity::make(key);
    ASSERT_TRUE(identity.ok());
    EndpointSettings settings{std::move(key), {"lorquin/test/1"}, nullptr, {}, {}, std::nullopt, {}};
    const IpAddr at(asio::ip::make_address_v4("127.0.0.1"), 4433);
    auto ep = EndpointShell::make_endpoint(
        driver.executor(), std::move(settings), std::move(identity.value()),
        std::make_shared<ClosingTransport>(net->attach(at), closed), driver.clock());
    ASSERT_TRUE(ep.ok());
  }  // the last handle goes: the close starts, and nothing has run on the io_context yet
  EXPECT_TRUE(driver.run_until([closed] { return *closed; }, 10s));
}

}  // namespace
}  // namespace mesh
