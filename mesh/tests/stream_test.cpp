// Bidirectional streams between two loopback endpoints: ordered bytes through flow control,
// finish, reset and stop codes, release on drop, the peer's stream limit, the loss of the
// connection, and a path that loses, duplicates, reorders and corrupts datagrams.
#include "mesh/stream.h"

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "endpoint_core.h"
#include "loopback_fixture.h"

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

  // Writes all of `data`, then finishes.
  static asio::awaitable<std::error_code> write_all(SendStream s, std::vector<std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = co_await s.write(std::span(data).subspan(done));
      if (!n) co_return n.error();
      done += *n;
    }
    s.finish();
    co_return std::error_code();
  }

  // Reads to the end; the bytes, or the error that ended the reading.
  static asio::awaitable<Result<std::vector<std::uint8_t>>> read_all(RecvStream r) {
    std::vector<std::uint8_t> out;
    for (;;) {
      auto chunk = co_await r.read(16 * 1024);
      if (!chunk) co_return chunk.error();
      if (chunk->empty()) co_return out;
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
  }

  std::uint64_t peer_streams_ = 4;
  std::optional<Endpoint> server_, client_;
  std::optional<Connection> client_conn_, server_conn_;
};

TEST_F(StreamTest, CarriesBytesInOrderBothWaysThroughSmallWindows) {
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
  EXPECT_EQ(*got, up);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, down);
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

namespace mesh {
namespace {

using namespace mesh::testing;

class ImpairedPathTest : public LoopbackTest {};

TEST_F(ImpairedPathTest, HandshakeAndStreamSurviveLossDuplicationReorderAndCorruption) {
  const std::uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Impairment im;
  im.drop = 0.05;
  im.duplicate = 0.05;
  im.reorder = 0.1;
  im.corrupt = 0.02;
  im.delay = 1ms;
  Endpoint server = must_bind();
  Endpoint client = must_bind();
  EndpointCore::of(server)->paths->set_faults(FaultPlan{seed, im, im});
  EndpointCore::of(client)->paths->set_faults(FaultPlan{seed + 1, im, im});

  auto [c, s] = connect_pair(client, server, "lorquin/test/1");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::vector<std::uint8_t> data(512 * 1024);
  std::iota(data.begin(), data.end(), std::uint8_t{3});
  auto echoed = asio::co_spawn(
      io_,
      [](Connection conn) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto bi = co_await conn.accept_bi();
        if (!bi) co_return bi.error();
        std::vector<std::uint8_t> got;
        for (;;) {
          auto chunk = co_await bi->recv.read(65536);
          if (!chunk) co_return chunk.error();
          if (chunk->empty()) break;
          got.insert(got.end(), chunk->begin(), chunk->end());
        }
        co_return got;
      }(*s),
      asio::use_future);
  auto bi = run(c->open_bi());
  ASSERT_TRUE(bi.ok());
  auto writer = [](SendStream out, std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = co_await out.write(std::span(bytes).subspan(done));
      if (!n) co_return false;
      done += *n;
    }
    out.finish();
    co_return true;
  };
  EXPECT_TRUE(run(writer(std::move(bi->send), data)));
  ASSERT_EQ(echoed.wait_for(kDeadline), std::future_status::ready);
  auto got = echoed.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  run(client.close());
  run(server.close());
}

}  // namespace
}  // namespace mesh
