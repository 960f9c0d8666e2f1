// A relay link's lifetime: a link whose last handle goes before anything of it has run lives
// on, reconnecting, until close() ends it. Loopback only.
#include "relay/relay_link.h"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

namespace mesh::relay {
namespace {

// Hears a link and ignores it.
class QuietOwner final : public LinkOwner {
 public:
  void on_link_status(std::size_t) override {}
  void on_datagrams(std::size_t, std::span<const LinkDatagram>) override {}
  void on_peer_gone(std::size_t, std::span<const std::uint8_t, kIdSize>) override {}
};

std::shared_ptr<const LinkContext> test_context(std::shared_ptr<Clock> clock) {
  if (sodium_init() < 0) std::abort();
  gnutls_certificate_credentials_t raw = nullptr;
  gnutls_certificate_allocate_credentials(&raw);
  return std::make_shared<LinkContext>(
      LinkContext{TlsCredentials(raw), SecretKey::generate(), std::move(clock)});
}

TEST(RelayLink, HandleDroppedBeforeItRunsLivesUntilClosed) {
  asio::io_context io;
  auto owner = std::make_shared<QuietOwner>();
  // Port 1 on loopback: nothing listens, so the link keeps trying. Allocated apart from its
  // control block, so that the weak handle below does not keep its memory: a use of the link
  // after it is gone touches freed memory, which the address sanitizer reports.
  std::shared_ptr<RelayLink> link(
      new RelayLink(0, *relay_target("https://127.0.0.1:1/"), test_context(steady_clock())));
  link->start(asio::make_strand(io.get_executor()), owner);
  std::weak_ptr<RelayLink> weak = link;
  link.reset();  // the last handle goes; nothing has run on the io_context yet

  io.poll();
  auto live = weak.lock();
  ASSERT_TRUE(live) << "the link's loop holds it";
  live->close();
  asio::co_spawn(io, live->closed(), asio::detached);  // the test checks what close leaves
  live.reset();
  io.run();  // returns once every coroutine of the link has ended
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace mesh::relay
