// Bidirectional streams between two loopback endpoints: ordered bytes through flow control
// (with and without segmentation offload), finish, reset and stop codes, release on drop, the
// peer's stream limit and the loss of the connection. Impaired links are in sim_test.cpp.
#include "mesh/stream.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "endpoint/endpoint_shell.h"
#include "loopback_fixture.h"
#include "path/udp_transport.h"
#include "quic/stream_state.h"
#include "stream_helpers.h"

namespace mesh {
namespace {

using namespace mesh::testing;

class StreamTest : public LoopbackTest {
 protected:
  // A connected pair whose windows are small, so flow control matters.
  void SetUp() override {
    LoopbackTest::SetUp();
    Options o;
    o.transport.stream_receive_window = 64 * 1024;
    o.transport.connection_receive_window = 128 * 1024;
    o.transport.peer_bidi_streams = peer_streams_;
    server_ = must_bind(o);
    client_ = must_bind(o);
    auto [c, s] = connect_pair(*client_, *server_, "lorquin/test/1");
    ASSERT_TRUE(c.ok() && s.ok());
    client_conn_ = std::move(c).value();
    server_conn_ = std::move(s).value();
  }
  void TearDown() override {
    client_conn_.reset();
    server_conn_.reset();
    if (client_) run(client_->close());
    if (server_) run(server_->close());
    LoopbackTest::TearDown();
  }

  std::uint64_t peer_streams_ = 4;
  std::optional<Endpoint> server_, client_;
  std::optional<Connection> client_conn_, server_conn_;
};

TEST_F(StreamTest, CarriesBytesInOrderBothWaysThroughSmallWindows) {
  // With segmentation offload, then as on a kernel without it (which cannot be undone).
  for (const bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "segmentation offload" : "no segmentation offload");
    if (!offload) {
      for (auto* ep : {&*client_, &*server_}) {
        static_cast<UdpTransport&>(EndpointShell::of(*ep)->paths->transport())
            .disable_segmentation_offload();
      }
    }
    std::vector<std::uint8_t> up(3 * 1024 * 1024), down(1024 * 1024 + 17);
    std::iota(up.begin(), up.end(), std::uint8_t{1});
    std::iota(down.begin(), down.end(), std::uint8_t{7});

    auto served = asio::co_spawn(
        io_,
        [](Connection c, std::vector<std::uint8_t> reply)
            -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return bi.error();
          auto received = co_await read_all(std::move(bi->recv));
          if (auto ec = co_await write_all(std::move(bi->send), reply)) co_return ec;
          co_return received;
        }(*server_conn_, down),
        asio::use_future);

    auto bi = run(client_conn_->open_bi());
    ASSERT_TRUE(bi.ok()) << bi.error().message();
    EXPECT_FALSE(run(write_all(std::move(bi->send), up)));
    auto back = run(read_all(std::move(bi->recv)));
    ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
    auto got = served.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == up);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == down);
  }
}

// Writes each piece as an owned buffer, finishes, then tries one more; every write's result.
asio::awaitable<std::vector<Result<std::size_t>>> write_owned_then_one_more(
    SendStream s, std::vector<std::vector<std::uint8_t>> pieces) {
  std::vector<Result<std::size_t>> results;
  for (auto& p : pieces) results.push_back(co_await s.write_owned(std::move(p)));
  s.finish();
  results.push_back(co_await s.write_owned(std::vector<std::uint8_t>(1, 1)));
  co_return results;
}

// Owned buffers are taken whole, in order, including one larger than the whole send buffer
// (taken once the buffer is empty); after finish() they are refused.
TEST_F(StreamTest, OwnedWritesTakeWholeBuffersInOrder) {
  const std::size_t kSizes[] = {1, 0, 70000, kSendBufferBytes + 12345, 3, 256 * 1024};
  std::vector<std::uint8_t> all;
  std::vector<std::vector<std::uint8_t>> pieces;
  for (const std::size_t n : kSizes) {
    std::vector<std::uint8_t> piece(n);
    std::iota(piece.begin(), piece.end(), static_cast<std::uint8_t>(all.size() * 7));
    all.insert(all.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  auto writer =
      asio::co_spawn(io_, write_owned_then_one_more(std::move(bi->send), pieces), asio::use_future);
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());
  auto got = run(read_all(std::move(peer->recv)));
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  const auto results = writer.get();
  ASSERT_EQ(results.size(), pieces.size() + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().message();
    EXPECT_EQ(*results[i], kSizes[i]);
  }
  EXPECT_EQ(results.back().error(), Errc::kStreamClosed);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == all);
}

TEST_F(StreamTest, ResetReachesTheReaderWithItsCode) {
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(run(bi->send.write(hello)).ok());  // the peer learns of the stream
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());
  bi->send.reset(7);
  Result<std::vector<std::uint8_t>> r = run(read_all(std::move(peer->recv)));
  EXPECT_EQ(r.error(), Errc::kStreamReset);
}

TEST_F(StreamTest, StopCodeReachesTheWriterWhileTheOtherDirectionStaysOpen) {
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  const std::vector<std::uint8_t> chunk(4096, 0x42);
  ASSERT_TRUE(run(bi->send.write(chunk)).ok());
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());
  peer->recv.stop(9);

  // The writer fails with the peer's code; the stream's other direction is still open.
  auto writer = [](SendStream* s, std::vector<std::uint8_t> data) -> asio::awaitable<Errc> {
    for (;;) {
      auto n = co_await s->write(data);
      if (!n) co_return static_cast<Errc>(n.error().value());
    }
  };
  EXPECT_EQ(run(writer(&bi->send, chunk)), Errc::kStreamStopped);
  EXPECT_EQ(bi->send.stop_code(), 9u);

  const std::vector<std::uint8_t> reply{'o', 'k'};
  auto sent = run(write_all(std::move(peer->send), reply));
  EXPECT_FALSE(sent);
  auto back = run(read_all(std::move(bi->recv)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, reply);
}

TEST_F(StreamTest, DroppedHalvesFinishOrStop) {
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(run(bi->send.write(data)).ok());
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());

  { SendStream dropped = std::move(bi->send); }  // finishes
  auto got = run(read_all(std::move(peer->recv)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);

  { RecvStream dropped = std::move(bi->recv); }  // stops with code 0
  auto writer = [](SendStream s) -> asio::awaitable<std::pair<Errc, std::optional<std::uint64_t>>> {
    const std::vector<std::uint8_t> chunk(4096, 1);
    for (;;) {
      auto n = co_await s.write(chunk);
      if (!n) co_return std::pair{static_cast<Errc>(n.error().value()), s.stop_code()};
    }
  };
  auto [err, code] = run(writer(std::move(peer->send)));
  EXPECT_EQ(err, Errc::kStreamStopped);
  EXPECT_EQ(code, 0u);
}

// More streams than the peer allows at once (4), each through small windows, echoed by the
// server; the stream tasks of each side run on `server_ex` and `client_ex`.
void check_concurrent_echoes(Connection& server_conn, Connection& client_conn,
                             const asio::any_io_executor& server_ex,
                             const asio::any_io_executor& client_ex) {
  constexpr std::size_t kStreams = 16;
  constexpr std::size_t kBytes = 256 * 1024 + 3;
  const std::uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  asio::co_spawn(server_ex, echo_all(server_conn, kStreams), asio::detached);
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::future<Result<std::vector<std::uint8_t>>>> echoed;
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < kStreams; ++i) {
    std::vector<std::uint8_t> data(kBytes);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    sent.push_back(data);
    echoed.push_back(
        asio::co_spawn(client_ex, round_trip(client_conn, std::move(data)), asio::use_future));
  }
  for (std::size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    ASSERT_EQ(echoed[i].wait_for(kDeadline), std::future_status::ready);
    auto got = echoed[i].get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == sent[i]);
  }
}

TEST_F(StreamTest, ManyConcurrentStreamsCarryTheirOwnBytesBothWays) {
  check_concurrent_echoes(*server_conn_, *client_conn_, io_.get_executor(), io_.get_executor());
}

TEST_F(StreamTest, StreamTasksOnTheConnectionsOwnExecutorsCarryTheirBytes) {
  // The executor a connection offers runs its stream tasks beside the library's own work for
  // it (the same strand): nothing may wait there for anything that strand has yet to do.
  check_concurrent_echoes(*server_conn_, *client_conn_, server_conn_->executor(),
                          client_conn_->executor());
}

asio::awaitable<void> write_until_stopped(SendStream s, std::vector<std::uint8_t> data,
                                          std::shared_ptr<std::atomic<std::size_t>> accepted) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write(std::span(data).subspan(done));
    if (!n) co_return;
    done += *n;
    accepted->store(done);
  }
  s.finish();
}

TEST_F(StreamTest, ReaderThatDoesNotReadHoldsTheWriterWithinTheWindows) {
  const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(8 * 1024 * 1024);
    std::iota(d.begin(), d.end(), std::uint8_t{5});
    return d;
  }();
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
  auto writer = asio::co_spawn(io_, write_until_stopped(std::move(bi->send), data, accepted),
                               asio::use_future);
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());
  // Whatever the timing, the writer can get no further than the peer's stream window plus
  // what the send half buffers; without flow control all 8 MiB would be through by now.
  const std::size_t limit = 64 * 1024 + kSendBufferBytes;
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_LE(accepted->load(), limit);
  auto got = run(read_all(std::move(peer->recv)));
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data);
}

class OneStreamTest : public StreamTest {
 protected:
  OneStreamTest() { peer_streams_ = 1; }
};

TEST_F(OneStreamTest, OpenWaitsForThePeersStreamLimit) {
  auto first = run(client_conn_->open_bi());
  ASSERT_TRUE(first.ok());
  auto second = asio::co_spawn(io_, client_conn_->open_bi(), asio::use_future);
  // Finish the first stream both ways; its close lets the peer raise the limit.
  const std::vector<std::uint8_t> one{1};
  EXPECT_FALSE(run(write_all(std::move(first->send), one)));
  auto peer = run(server_conn_->accept_bi());
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(run(read_all(std::move(peer->recv))).ok());
  EXPECT_FALSE(run(write_all(std::move(peer->send), one)));
  EXPECT_TRUE(run(read_all(std::move(first->recv))).ok());
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
}

TEST_F(StreamTest, ClosedConnectionFailsStreamsAndAccept) {
  auto bi = run(client_conn_->open_bi());
  ASSERT_TRUE(bi.ok());
  auto pending_read = asio::co_spawn(io_, read_all(std::move(bi->recv)), asio::use_future);
  auto pending_accept = asio::co_spawn(io_, client_conn_->accept_bi(), asio::use_future);
  server_conn_->close(3, "stale_trust");
  ASSERT_EQ(pending_read.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(pending_read.get().error(), Errc::kConnectionLost);
  ASSERT_EQ(pending_accept.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(pending_accept.get().error(), Errc::kConnectionLost);
  const std::vector<std::uint8_t> data{1};
  EXPECT_EQ(run(bi->send.write(data)).error(), Errc::kConnectionLost);
  EXPECT_EQ(run(client_conn_->open_bi()).error(), Errc::kConnectionLost);
}

}  // namespace
}  // namespace mesh
