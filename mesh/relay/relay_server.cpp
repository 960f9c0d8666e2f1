// The relay server: listener, per-client reader/writer/watchdog coroutines, forwarding.
#include "relay_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include "relay/byte_buffer.h"

namespace relay_server {

using mesh::EndpointId;
using mesh::relay::CloseReason;
using mesh::relay::Decoded;
using mesh::relay::FrameType;
using Clock = std::chrono::steady_clock;
namespace wire = mesh::relay;

namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Plaintext read at once; a TLS record holds at most 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;
// Plaintext taken in one pass when more records are already read off the socket: the frames
// of a pass are forwarded together, so each destination's writer wakes once for all of them.
constexpr std::size_t kPassBytes = 8 * kReadChunk;
// Plaintext read at once when nothing is buffered. A client may wait long for its next bytes
// and holds only this meanwhile; the rest of a record comes with the next read, from the TLS
// session's buffer.
constexpr std::size_t kFirstReadBytes = 512;
// Queue buffers a client keeps once its queue has emptied: what a busy pass of another client
// queues at once, so a busy pair does not give its buffers back and grow them again all along.
constexpr std::size_t kKeptQueueBytes = 2 * kPassBytes;
// Room made in a client's buffer for the rest of a frame a record's end cut: any frame fits, so
// the buffer is not grown piece by piece.
constexpr std::size_t kInRoom = mesh::relay::kMaxFrame;
// What every frame counts against its client's rate limit at least, so that the work a frame
// costs whatever its size (decoding, a lookup, queueing) is paid for: a flood of tiny frames
// goes no faster than this many bytes would.
constexpr std::uint64_t kMinFrameCharge = 1024;
// Frames a client's reader handles before it lets the other clients of its event loop have a
// turn (it yields between records, so a turn may run one record's frames past this).
constexpr std::size_t kFramesPerTurn = 256;
// How long a closing client gets to take its closing frame.
constexpr auto kLinger = std::chrono::seconds(1);
// How long accepting pauses when there is no descriptor for a new connection: the connection
// waits in the backlog meanwhile, and retrying at once would only spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Descriptors kept for the server's own use besides the clients': standard streams, the
// listening and STUN sockets, the signal pipe, a connection refused as soon as it is accepted,
// and some to spare; and per event loop its epoll, wake-up and timer descriptors.
constexpr std::uint64_t kReservedDescriptors = 32;
constexpr std::uint64_t kDescriptorsPerLoop = 4;

// The connections a server may hold under a soft limit of `descriptors`, with `loops` event
// loops: `wanted`, or fewer to leave room for the server's own descriptors; at least 1.
std::size_t max_clients_within(std::size_t wanted, std::uint64_t descriptors, std::size_t loops) {
  const std::uint64_t reserved = kReservedDescriptors + kDescriptorsPerLoop * loops;
  if (descriptors <= reserved) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, descriptors - reserved));
}

static_assert(crypto_shorthash_KEYBYTES == 16);  // Server::IdHash::key
std::array<std::uint8_t, crypto_shorthash_KEYBYTES> random_hash_key() {
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
  crypto_shorthash_keygen(key.data());
  return key;
}

// Accept errors after which retrying at once fails the same way.
bool is_out_of_resources(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Where a connection comes from, for its source's limit of unauthenticated connections: the
// address, or for IPv6 its /64 (one host's, or one site's, usual share).
asio::ip::address source_key(const asio::ip::address& a) {
  if (!a.is_v6() || a.to_v6().is_v4_mapped()) return a;
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes);
}

std::string addr_text(const asio::ip::tcp::endpoint& e) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about "[" + string.
  std::string text;
  const bool v6 = e.address().is_v6();
  if (v6) text += '[';
  text += e.address().to_string();
  if (v6) text += ']';
  text += ':';
  text += std::to_string(e.port());
  return text;
}

std::string_view reason_name(CloseReason r) {
  switch (r) {
    case CloseReason::kAuthFailed:
      return "auth_failed";
    case CloseReason::kServerFull:
      return "server_full";
    case CloseReason::kIdle:
      return "idle";
    case CloseReason::kProtocol:
      return "bad_frame";
    case CloseReason::kReplaced:
      return "replaced";
    case CloseReason::kShutdown:
      return "shutdown";
  }
  return "closed";
}

}  // namespace

// One client connection. Everything but the outgoing queue runs on `strand_`; the queue is
// filled by other clients' readers under `cond_.mutex()`.
class Server::Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::shared_ptr<Server> server, asio::ip::tcp::socket socket, mesh::TlsSession s,
       const asio::ip::tcp::endpoint& remote)
      : server_(std::move(server)),
        strand_(socket.get_executor()),
        stream_(std::move(socket), std::move(s)),
        watchdog_(strand_),
        remote_(addr_text(remote)),
        source_(source_key(remote.address())) {}

  void start() {
    deadline_ = Clock::now() + server_->settings_.auth_timeout;
    // Each coroutine holds the peer from its creation: it may start later, on another thread,
    // when the peer's loop is not the accepting one.
    // run() ends the peer on every path.
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);
  }

  // Queues datagrams from `from`, in order, each unless the queue is full: how many were
  // queued and their payload bytes. The caller counts what was forwarded, once per batch. Any
  // thread.
  std::pair<std::size_t, std::size_t> deliver(
      const EndpointId& from, std::span<const std::span<const std::uint8_t>> payloads) {
    std::size_t n = 0, bytes = 0;
    {
      std::lock_guard lock(cond_.mutex());
      const bool was_empty = out_.empty();
      const std::size_t limit = server_->settings_.queue_bytes;
      auto frame_size = [](std::span<const std::uint8_t> payload) {
        return wire::kHeaderSize + wire::kIdSize + payload.size();
      };
      // Room for the whole run at once, as far as the queue takes it: growing the queue piece
      // by piece would copy what it holds again at each step.
      std::size_t room = 0;
      for (const auto& payload : payloads) room += frame_size(payload);
      room = std::min(room, limit - std::min(queued_, limit));
      if (out_.capacity() - out_.size() < room) {
        out_.reserve(std::max(out_.size() + room, 2 * out_.capacity()));
      }
      for (const auto& payload : payloads) {
        const std::size_t size = frame_size(payload);
        if (closing_ || queued_ + size > limit) continue;
        wire::append_frame(out_, FrameType::kRecv, from.bytes(), payload);
        queued_ += size;
        ++n;
        bytes += payload.size();
      }
      if (was_empty && !out_.empty()) cond_.notify_all();  // the writer waits only on an empty queue
    }
    if (n < payloads.size()) {
      server_->bump(&Counters::dropped_full, static_cast<std::int64_t>(payloads.size() - n));
    }
    return {n, bytes};
  }

  std::size_t queued() {
    std::lock_guard lock(cond_.mutex());
    return queued_;
  }

  // Queues a frame of our own (pong, peer gone), within the same bound.
  void reply(FrameType type, std::span<const std::uint8_t> body) {
    const std::size_t n = wire::kHeaderSize + body.size();
    std::lock_guard lock(cond_.mutex());
    if (closing_ || queued_ + n > server_->settings_.queue_bytes) return;
    wire::append_frame(out_, type, body);
    queued_ += n;
    cond_.notify_all();
  }

  // Sends a closing frame (when authenticated) and closes. Any thread.
  void close(CloseReason reason) {
    asio::post(strand_, [self = shared_from_this(), reason] { self->close_here(reason); });
  }

  const std::optional<EndpointId>& id() const { return id_; }

 private:
  friend class Server;  // its count of unauthenticated connections by source
  void close_here(CloseReason reason) {
    {
      std::lock_guard lock(cond_.mutex());
      if (closing_) return;
      closing_ = true;
      const std::uint8_t r = static_cast<std::uint8_t>(reason);
      if (upgraded_) wire::append_frame(out_, FrameType::kClosing, std::span(&r, 1));
      cond_.notify_all();
    }
    if (id_) {
      server_->unregister_peer(*id_, this);
      server_->log("client.closed", {{"id", id_->short_hex()}, {"reason", reason_name(reason)}});
    }
    if (!writer_running_ && !upgraded_) {
      close_stream();
      return;
    }
    if (!writer_running_) {  // not yet authenticated: a writer just for the closing frame
      {
        std::lock_guard lock(cond_.mutex());
        writer_running_ = true;
      }
      // Not under the lock: the writer may start at once, on this strand.
      // Ends after the frame.
      asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    }
    deadline_ = Clock::now() + kLinger;  // the writer closes after the frame, or the watchdog
    watchdog_.cancel();
  }

  // Each coroutine of the peer takes the peer as an (unused) parameter: the frame holds it.
  asio::awaitable<void> run(std::shared_ptr<Peer> /*self*/) {
    const auto reason = co_await serve();
    if (reason) close_here(*reason);
    {
      std::lock_guard lock(cond_.mutex());
      closing_ = true;
      cond_.notify_all();
    }
    if (!writer_running_) close_stream();
    co_await cond_.async_wait([p = this] { return !p->writer_running_; }, as_tuple);
    {
      std::lock_guard lock(cond_.mutex());
      queued_ = 0;
      out_ = {};
    }
    if (id_) server_->unregister_peer(*id_, this);
    finished_ = true;
    watchdog_.cancel();
    server_->peer_ended(this);
  }

  void close_stream() { stream_.close(); }

  // Closes the connection at the deadline: the proof of key came too late, or nothing arrived
  // for the idle timeout.
  asio::awaitable<void> watch(std::shared_ptr<Peer> /*self*/) {
    for (;;) {
      watchdog_.expires_at(deadline_);
      co_await watchdog_.async_wait(as_tuple);  // cancelled when the deadline moves
      if (finished_) co_return;
      if (Clock::now() < deadline_) continue;
      bool closing = false;
      {
        std::lock_guard lock(cond_.mutex());
        closing = closing_;
      }
      if (closing) {  // the linger is over
        close_stream();
        deadline_ = Clock::time_point::max();
        continue;
      }
      if (id_) {
        server_->bump(&Counters::idle_closed);
        close_here(CloseReason::kIdle);
      } else {
        fail_auth("deadline");  // what fails in serve() now is not counted again
        close_stream();
        deadline_ = Clock::time_point::max();
      }
    }
  }

  // The connection's life until it ends; a reason when the server ends it.
  asio::awaitable<std::optional<CloseReason>> serve() {
    const auto& settings = server_->settings_;
    if (auto ec = co_await stream_.handshake()) {
      fail_auth("tls");
      co_return std::nullopt;
    }
    // The upgrade request.
    mesh::relay::ByteBuffer in;
    wire::UpgradeRequest request;
    std::size_t head = 0;
    for (;;) {
      if (!co_await read_more(in, wire::kMaxHeadBytes)) co_return std::nullopt;
      const auto h = wire::parse_upgrade_request(
          std::string_view(reinterpret_cast<const char*>(in.data().data()), in.size()), request);
      if (h.status == wire::Head::Status::kNeedMore) continue;
      if (h.status == wire::Head::Status::kBad) {
        co_await write_text(wire::error_response(400));
        fail_auth("upgrade");
        co_return std::nullopt;
      }
      head = h.size;
      break;
    }
    if (request.path != settings.path) {
      co_await write_text(wire::error_response(404));
      fail_auth("path");
      co_return std::nullopt;
    }
    in.consume(head);
    // The challenge, bound to this session by the exporter the client signs with it.
    std::array<std::uint8_t, wire::kChallengeSize> challenge{};
    randombytes_buf(challenge.data(), challenge.size());
    const auto exporter = wire::auth_exporter(stream_.session());
    if (!exporter) {
      fail_auth("tls");
      co_return std::nullopt;
    }
    {
      const auto text = wire::upgrade_response();
      std::vector<std::uint8_t> out(text.begin(), text.end());
      wire::append_frame(out, FrameType::kChallenge, challenge);
      if (co_await stream_.write_all(out)) co_return std::nullopt;
      upgraded_ = true;
    }
    // The proof of key: the first frame must be it.
    for (;;) {
      const auto d = wire::decode_frame(in.data());
      if (d.status == Decoded::Status::kNeedMore) {
        if (!co_await read_more(in, wire::kMaxFrame)) co_return std::nullopt;
        continue;
      }
      if (d.status == Decoded::Status::kBad || d.frame.type != FrameType::kAuth) {
        fail_auth("frame");
        co_return CloseReason::kAuthFailed;
      }
      const auto key = EndpointId::from_bytes(d.frame.body.first(wire::kIdSize));
      const auto msg = wire::auth_message(*exporter, challenge);
      if (!key ||
          !key->verify(msg, d.frame.body.subspan(wire::kIdSize).first<wire::kSignatureSize>())) {
        fail_auth("signature");
        co_return CloseReason::kAuthFailed;
      }
      in.consume(d.size);
      id_ = *key;
      break;
    }
    if (!server_->register_peer(*id_, shared_from_this())) co_return CloseReason::kShutdown;
    server_->bump(&Counters::authenticated);
    server_->log("client.connected", {{"id", id_->short_hex()}, {"addr", remote_}});
    deadline_ = Clock::now() + settings.idle_timeout;
    reply(FrameType::kAccepted, {});
    {
      std::lock_guard lock(cond_.mutex());
      writer_running_ = true;
    }
    // Ends when the peer closes.
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);

    // Frames until the end. Each pass takes the record a read waits for and then every whole
    // record already read off the socket, up to kPassBytes: the frames of a pass are forwarded
    // together, so each destination's writer wakes once for all of them. Frames are handled
    // where they lie in the decrypted records; only a frame cut by a record's end is copied, into
    // `in`, which holds nothing else from now on.
    tokens_ = static_cast<std::int64_t>(settings.rate_burst_bytes);
    refilled_ = Clock::now();
    if (auto r = take(in, {})) co_return r;  // what came with the proof of key
    forward_run();
    std::vector<mesh::relay::Record> pass;
    for (;;) {
      if (auto wait = rate_wait()) {
        server_->bump(&Counters::rate_waits);
        asio::steady_timer t(strand_, *wait);
        co_await t.async_wait(as_tuple);
      }
      auto first = co_await stream_.read_record();
      if (!first) co_return std::nullopt;
      deadline_ = Clock::now() + settings.idle_timeout;
      if (settings.rate_bytes_per_second != 0) refill();
      std::size_t pass_bytes = first->data().size();
      pass.push_back(std::move(*first));
      while (pass_bytes < kPassBytes) {
        // An error or the end here is met again by the next read, after these frames.
        auto more = stream_.read_buffered_record();
        if (!more || !*more) break;
        pass_bytes += more->data().size();
        pass.push_back(std::move(*more));
      }
      for (const auto& record : pass) {
        if (auto r = take(in, record.data())) {
          forward_run();
          co_return r;
        }
        if (frames_this_turn_ >= kFramesPerTurn) {
          forward_run();  // queued before others run: their turn may end a destination
          frames_this_turn_ = 0;
          co_await asio::post(strand_, asio::use_awaitable);
        }
      }
      forward_run();  // before the records it points into go
      pass.clear();
      // A client with little to send holds no buffer.
      if (pass_bytes < kReadChunk) in.release_if_empty();
      if (batch_forwarded_ != 0) {  // shared counters once per pass, not per datagram
        server_->bump(&Counters::forwarded, static_cast<std::int64_t>(batch_forwarded_));
        server_->bump(&Counters::forwarded_bytes, static_cast<std::int64_t>(batch_bytes_));
        batch_forwarded_ = batch_bytes_ = 0;
      }
    }
  }

  // Handles the frames of `data`, one record's plaintext, after the frame begun in `in` (which
  // `data` completes, or goes on with); the rest of a frame cut by the end of `data` goes to
  // `in`. Datagrams are gathered for forward_run(), pointing into `data` or `in`; those in `in`
  // are queued before `in` changes. A reason to close the client, or none to go on.
  std::optional<CloseReason> take(mesh::relay::ByteBuffer& in, std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    while (!in.empty()) {
      const auto d = wire::decode_frame(in.data());
      if (d.status == Decoded::Status::kBad) {
        server_->bump(&Counters::bad_frames);
        return CloseReason::kProtocol;
      }
      if (d.status == Decoded::Status::kFrame) {
        if (auto r = handle(d.frame)) return r;
        forward_run();  // it may point into `in`
        in.consume(d.size);
        continue;
      }
      if (used == data.size()) return std::nullopt;
      // What the frame lacks: the rest of its header, then the rest of its body (its length
      // is within bounds once decode_frame() has seen the header).
      const std::size_t want = (d.size != 0 ? d.size : wire::kHeaderSize) - in.size();
      const std::size_t n = std::min(want, data.size() - used);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(used), n, in.prepare(kInRoom).begin());
      in.commit(n);
      used += n;
    }
    for (;;) {
      const auto d = wire::decode_frame(data.subspan(used));
      if (d.status == Decoded::Status::kNeedMore) break;
      if (d.status == Decoded::Status::kBad) {
        server_->bump(&Counters::bad_frames);
        return CloseReason::kProtocol;
      }
      used += d.size;
      if (auto r = handle(d.frame)) return r;
    }
    if (used < data.size()) {  // less than a frame: decode_frame() bounds what it waits for
      const std::size_t n = data.size() - used;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(used), n, in.prepare(kInRoom).begin());
      in.commit(n);
    }
    return std::nullopt;
  }

  // One frame of an authenticated client; a reason to close it, or none to go on.
  std::optional<CloseReason> handle(const wire::Frame& f) {
    switch (f.type) {
      case FrameType::kSend: {
        // The destination is looked up by its bytes, never checked as a key: bytes that no
        // client proved are found nowhere, valid key or not.
        const auto to = f.body.first<wire::kIdSize>();
        const auto payload = f.body.subspan(wire::kIdSize);
        charge(payload.size());
        if (!last_to_ || !std::equal(to.begin(), to.end(), last_to_->begin())) {
          forward_run();
          last_to_.emplace();
          std::copy(to.begin(), to.end(), last_to_->begin());
        }
        if (!run_dest_) run_dest_ = server_->find_peer(*last_to_);
        if (!run_dest_) {
          server_->bump(&Counters::peer_gone);
          reply(FrameType::kPeerGone, f.body.first(wire::kIdSize));
          return std::nullopt;
        }
        run_.push_back(payload);
        return std::nullopt;
      }
      case FrameType::kPing:
        charge(0);
        reply(FrameType::kPong, f.body);
        return std::nullopt;
      case FrameType::kPong:
        charge(0);
        return std::nullopt;
      default:
        server_->bump(&Counters::bad_frames);
        return CloseReason::kProtocol;
    }
  }

  // Counts a frame carrying `payload_bytes` against the rate limit and the reader's turn.
  void charge(std::size_t payload_bytes) {
    ++frames_this_turn_;
    if (server_->settings_.rate_bytes_per_second == 0) return;
    tokens_ -= static_cast<std::int64_t>(std::max<std::uint64_t>(payload_bytes, kMinFrameCharge));
  }

  // Queues the run of datagrams for one destination gathered from the current pass, under one
  // lock of its queue; the destination is looked up again in the next pass.
  void forward_run() {
    if (run_dest_ && !run_.empty()) {
      const auto [n, bytes] = run_dest_->deliver(*id_, run_);
      batch_forwarded_ += n;
      batch_bytes_ += bytes;
    }
    run_.clear();
    run_dest_.reset();
  }

  // Adds what the rate allows since the last refill, up to the burst. Done before the frames
  // of a read are charged too, so that time spent waiting for them, when the bucket is full,
  // is not credited on top of the burst.
  void refill() {
    const auto now = Clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_).count();
    refilled_ = now;
    const auto burst = static_cast<std::int64_t>(server_->settings_.rate_burst_bytes);
    const double add = static_cast<double>(ns) *
                       static_cast<double>(server_->settings_.rate_bytes_per_second) / 1e9;
    tokens_ = std::min<std::int64_t>(burst, tokens_ + static_cast<std::int64_t>(add));
  }

  // How long reading must pause for the rate limit, if at all.
  std::optional<Clock::duration> rate_wait() {
    const auto rate = server_->settings_.rate_bytes_per_second;
    if (rate == 0) return std::nullopt;
    refill();
    if (tokens_ >= 0) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(-tokens_) * 1e9 / static_cast<double>(rate)));
  }

  // Appends what one read gives to `in`, and then every whole record already read off the
  // socket, up to kPassBytes; false at the end, on an error or when `in` would grow past
  // `limit`. Without a buffer kept from a busy pass the read is small: a client may wait long
  // for its next bytes and holds only this meanwhile.
  asio::awaitable<bool> read_more(mesh::relay::ByteBuffer& in, std::size_t limit) {
    if (in.size() >= limit) co_return false;
    const bool holds_nothing = in.capacity() == 0;
    const std::size_t first = std::min(limit - in.size(), holds_nothing ? kFirstReadBytes : kReadChunk);
    auto n = co_await stream_.read_some(in.prepare(first));
    if (!n) co_return false;
    in.commit(*n);
    const std::size_t pass_end = std::min(limit, in.size() + kPassBytes);
    while (in.size() < pass_end) {
      // An error or the end here is met again by the next read, after these frames.
      auto more = stream_.read_buffered(in.prepare(std::min(kReadChunk, pass_end - in.size())));
      if (!more || *more == 0) break;
      in.commit(*more);
    }
    co_return true;
  }

  asio::awaitable<void> write_text(std::string text) {
    co_await stream_.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Counts and logs the first failure to authenticate; a connection fails once.
  void fail_auth(std::string_view why) {
    if (auth_failed_) return;
    auth_failed_ = true;
    server_->bump(&Counters::auth_failed);
    server_->log("auth_failed", {{"addr", remote_}, {"why", why}});
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Peer> /*self*/) {
    std::vector<std::uint8_t> sending;
    for (;;) {
      auto [ec] = co_await cond_.async_wait(
          [p = this] { return !p->out_.empty() || p->closing_; }, as_tuple);
      bool closing = false;
      {
        std::lock_guard lock(cond_.mutex());
        sending.swap(out_);
        queued_ = 0;
        closing = closing_;
      }
      if (!sending.empty() && (ec || co_await stream_.write_all(sending))) closing = true;
      sending.clear();
      if (closing || ec) break;
      // The two buffers pass back and forth while datagrams keep coming; a client whose queue
      // has emptied keeps small ones only.
      std::lock_guard lock(cond_.mutex());
      if (out_.empty()) {
        if (sending.capacity() > kKeptQueueBytes) sending = {};
        if (out_.capacity() > kKeptQueueBytes) out_ = {};
      }
    }
    close_stream();
    std::lock_guard lock(cond_.mutex());
    writer_running_ = false;
    cond_.notify_all();
  }

  const std::shared_ptr<Server> server_;
  asio::any_io_executor strand_;  // a strand
  mesh::relay::TlsStream stream_;
  asio::steady_timer watchdog_;
  const std::string remote_;
  const asio::ip::address source_;
  bool unauthenticated_ = true;  // counted in server_->unauthenticated_; guarded by its table_mu_

  // Strand only.
  std::optional<EndpointId> id_;
  Clock::time_point deadline_;
  bool upgraded_ = false;
  bool auth_failed_ = false;
  bool finished_ = false;  // run() has ended; the watchdog ends too
  std::int64_t tokens_ = 0;
  std::optional<IdBytes> last_to_;   // the destination of the last send
  std::shared_ptr<Peer> run_dest_;    // the client for last_to_ in the current pass
  std::size_t frames_this_turn_ = 0;  // frames handled since the reader last let others run
  std::vector<std::span<const std::uint8_t>> run_;  // datagrams for run_dest_, not yet queued
  std::size_t batch_forwarded_ = 0;  // datagrams forwarded from the current read
  std::size_t batch_bytes_ = 0;
  Clock::time_point refilled_;

  // Guarded by cond_.mutex().
  mesh::AsyncCondition cond_;
  std::vector<std::uint8_t> out_;
  std::size_t queued_ = 0;
  bool closing_ = false;
  bool writer_running_ = false;
};

mesh::Result<std::shared_ptr<Server>> Server::start(
    asio::any_io_executor executor, ServerSettings settings, LogSink log,
    std::vector<asio::any_io_executor> client_executors) {
  if (sodium_init() < 0) return make_error_code(std::errc::not_supported);
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    settings.max_clients = max_clients_within(settings.max_clients, nofile.rlim_cur,
                                              std::max<std::size_t>(1, client_executors.size()));
  }
  auto cred = mesh::relay::server_credentials(settings.cert_file, settings.key_file);
  if (!cred) return cred.error();
  std::shared_ptr<Server> s(
      new Server(std::move(executor), std::move(settings), std::move(log), std::move(*cred),
                 std::move(client_executors)));
  std::error_code ec;
  s->acceptor_.open(s->settings_.listen.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(s->settings_.listen, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->local_ = s->acceptor_.local_endpoint(ec);
  if (ec) return ec;
  s->log("listening", {{"addr", addr_text(s->local_)},
                       {"path", s->settings_.path},
                       {"max_clients", s->settings_.max_clients}});
  asio::co_spawn(s->acceptor_.get_executor(), s->accept_loop(s), asio::detached);  // ends at stop
  return s;
}

Server::Server(asio::any_io_executor executor, ServerSettings settings, LogSink log,
               mesh::relay::TlsCredentials cred,
               std::vector<asio::any_io_executor> client_executors)
    : executor_(std::move(executor)),
      client_executors_(client_executors.empty() ? std::vector{executor_}
                                                 : std::move(client_executors)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      cred_(std::move(cred)),
      acceptor_(asio::make_strand(executor_)),
      accept_pause_(acceptor_.get_executor()),
      table_(0, IdHash{random_hash_key()}) {}

Server::~Server() = default;

ServerStats Server::stats() const {
  ServerStats s;
#define LORQUIN_RELAY_READ(name) s.name = counters_.name.load();
  LORQUIN_RELAY_COUNTERS(LORQUIN_RELAY_READ)
#undef LORQUIN_RELAY_READ
  std::shared_lock lock(table_mu_);
  for (const auto& [p, w] : all_) {
    if (auto peer = w.lock()) s.queued_bytes += peer->queued();
  }
  return s;
}

void Server::bump(std::atomic<std::uint64_t> Counters::*field, std::int64_t by) {
  (counters_.*field).fetch_add(static_cast<std::uint64_t>(by));
  if (stats_waiters_.load() == 0) return;
  std::lock_guard lock(stats_cond_.mutex());
  stats_cond_.notify_all();
}

void Server::log(std::string_view event, nlohmann::json fields) const {
  if (log_) log_(event, std::move(fields));
}

asio::awaitable<void> Server::accept_loop(std::shared_ptr<Server> self) {
  bool out_of_resources = false;  // in a run of accepts failing for lack of descriptors
  for (;;) {
    const auto& on = client_executors_[next_client_executor_++ % client_executors_.size()];
    auto [ec, socket] =
        co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(on)), as_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      bump(&Counters::accept_failed);
      if (!is_out_of_resources(ec)) continue;  // a connection that failed before we took it
      // The connection stays in the backlog, so retrying at once would fail again at once:
      // accepting pauses until descriptors may have been freed.
      if (!out_of_resources) {
        out_of_resources = true;
        log("accept_paused", {{"error", ec.message()}});
      }
      bump(&Counters::accept_paused);
      accept_pause_.expires_after(kAcceptPause);
      co_await accept_pause_.async_wait(as_tuple);  // cancelled at stop
      continue;
    }
    out_of_resources = false;
    bump(&Counters::accepted);
    std::error_code remote_ec;
    const auto remote = socket.remote_endpoint(remote_ec);
    const auto source = source_key(remote.address());
    std::atomic<std::uint64_t> Counters::*refused = nullptr;
    {
      std::lock_guard lock(table_mu_);
      if (stopping_ || all_.size() >= settings_.max_clients) {
        refused = &Counters::refused_full;
      } else if (const auto it = unauthenticated_.find(source);
                 it != unauthenticated_.end() &&
                 it->second >= settings_.max_unauthenticated_per_address) {
        refused = &Counters::refused_source;
      }
    }
    if (refused) {
      bump(refused);
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto session = mesh::relay::server_session(cred_.get());
    if (!session) continue;
    auto peer = std::make_shared<Peer>(self, std::move(socket), std::move(*session), remote);
    {
      std::lock_guard lock(table_mu_);
      all_.emplace(peer.get(), peer);
      ++unauthenticated_[source];
    }
    bump(&Counters::clients);
    peer->start();
  }
  std::lock_guard lock(stats_cond_.mutex());
  accept_done_ = true;
  stats_cond_.notify_all();
}

std::size_t Server::IdHash::operator()(const IdBytes& id) const noexcept {
  std::array<std::uint8_t, crypto_shorthash_BYTES> h{};
  crypto_shorthash(h.data(), id.data(), id.size(), key.data());
  std::size_t out = 0;
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

bool Server::register_peer(const EndpointId& id, const std::shared_ptr<Peer>& peer) {
  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard lock(table_mu_);
    if (stopping_) return false;
    leave_unauthenticated(*peer);
    auto& slot = table_[id.bytes()];
    replaced = std::exchange(slot, peer);
  }
  if (replaced) replaced->close(CloseReason::kReplaced);
  return true;
}

void Server::unregister_peer(const EndpointId& id, const Peer* peer) {
  std::shared_ptr<Peer> gone;  // released after the lock
  std::lock_guard lock(table_mu_);
  auto it = table_.find(id.bytes());
  if (it != table_.end() && it->second.get() == peer) {
    gone = std::move(it->second);
    table_.erase(it);
  }
}

std::shared_ptr<Server::Peer> Server::find_peer(const IdBytes& id) const {
  std::shared_lock lock(table_mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

void Server::peer_ended(Peer* peer) {
  {
    std::lock_guard lock(table_mu_);
    all_.erase(peer);
    leave_unauthenticated(*peer);
  }
  bump(&Counters::clients, -1);
}

void Server::leave_unauthenticated(Peer& peer) {
  if (!std::exchange(peer.unauthenticated_, false)) return;
  const auto it = unauthenticated_.find(peer.source_);
  if (--it->second == 0) unauthenticated_.erase(it);
}

asio::awaitable<void> Server::stop_holding(std::shared_ptr<Server> self) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(table_mu_);
    stopping_ = true;
    for (auto& [p, w] : all_) {
      if (auto s = w.lock()) peers.push_back(std::move(s));
    }
    all_.clear();
  }
  asio::post(acceptor_.get_executor(), [self] {
    std::error_code ignored;
    self->acceptor_.close(ignored);
    self->accept_pause_.cancel();
  });
  for (auto& p : peers) p->close(CloseReason::kShutdown);
  peers.clear();
  ++stats_waiters_;
  co_await stats_cond_.async_wait(
      [p = this] { return p->accept_done_ && p->counters_.clients.load() == 0; }, as_tuple);
  --stats_waiters_;
  log("stopped", nlohmann::json::object());
}

}  // namespace relay_server
