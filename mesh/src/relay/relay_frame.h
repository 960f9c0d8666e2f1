// The relay protocol's wire format (mesh/relay/PROTOCOL.md): the HTTP/1.1 upgrade heads and the
// binary frames that follow them. Pure functions over bytes, shared by the relay server and the
// library's relay links; no I/O, no state, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::relay {

// The protocol name of the HTTP upgrade.
inline constexpr std::string_view kUpgradeToken = "lorquin-relay/1";
// The TLS exporter label whose output the client signs, binding its proof to the TLS session.
inline constexpr std::string_view kExporterLabel = "EXPORTER-lorquin-relay-auth";
// What the signed message starts with.
inline constexpr std::string_view kAuthContext = "lorquin-relay auth v1";

inline constexpr std::size_t kIdSize = 32;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPingSize = 8;
// Frame header: type (1 byte), body length (4 bytes, big-endian).
inline constexpr std::size_t kHeaderSize = 5;
// Most bytes of one forwarded datagram, and so the largest frame body.
inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::size_t kMaxBody = kIdSize + kMaxPayload;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxBody;
// Most bytes of an HTTP head (request or response), blank line included.
inline constexpr std::size_t kMaxHeadBytes = 4096;

enum class FrameType : std::uint8_t {
  kChallenge = 0x01,  // server: 32 random bytes
  kAuth = 0x02,       // client: its Ed25519 public key (32) and signature (64)
  kAccepted = 0x03,   // server: empty; the client is connected under its key
  kSend = 0x10,       // client: destination id (32) and a datagram (1..kMaxPayload)
  kRecv = 0x11,       // server: source id (32) and a datagram (1..kMaxPayload)
  kPeerGone = 0x12,   // server: the destination id (32) of a send it could not deliver
  kPing = 0x20,       // either side: 8 bytes the other side echoes in a pong
  kPong = 0x21,       // either side: the 8 bytes of the ping answered
  kClosing = 0x30,    // server: one CloseReason byte, then the server closes
};

enum class CloseReason : std::uint8_t {
  kAuthFailed = 1,  // the proof of key failed, or came too late
  kServerFull = 2,  // the client limit is reached
  kIdle = 3,        // nothing arrived for the idle timeout
  kProtocol = 4,    // a malformed or unexpected frame
  kReplaced = 5,    // another connection authenticated with the same key
  kShutdown = 6,    // the server is stopping
};

struct Frame {
  FrameType type = FrameType::kPing;
  std::span<const std::uint8_t> body;
};

struct Decoded {
  enum class Status { kFrame, kNeedMore, kBad };
  Status status = Status::kNeedMore;
  Frame frame;           // kFrame: views into the input
  // kFrame: bytes the frame took; kNeedMore: bytes the whole frame takes once its header is in
  // (0 before).
  std::size_t size = 0;
};

// The first frame of `in`. kBad for an unknown type or a body length the type does not allow;
// the length is checked before any body byte is waited for, so no peer makes us hold more than
// kMaxFrame bytes for a frame.
[[nodiscard]] Decoded decode_frame(std::span<const std::uint8_t> in);

// Appends one frame whose body is `a` followed by `b`. Requires: a valid size for `type`.
void append_frame(std::vector<std::uint8_t>& out, FrameType type,
                  std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

// The message a client signs: kAuthContext, the exporter output, the challenge.
[[nodiscard]] std::vector<std::uint8_t> auth_message(
    std::span<const std::uint8_t, kExporterSize> exporter,
    std::span<const std::uint8_t, kChallengeSize> challenge);

// HTTP heads.
struct Head {
  enum class Status { kDone, kNeedMore, kBad };
  Status status = Status::kNeedMore;
  std::size_t size = 0;  // kDone: bytes of the head, blank line included
};

struct UpgradeRequest {
  std::string path;  // the request target, as sent
};

// A "GET <path> HTTP/1.1" request asking to upgrade to kUpgradeToken (Upgrade and Connection
// headers). kBad for anything else, or once kMaxHeadBytes pass without the blank line.
[[nodiscard]] Head parse_upgrade_request(std::string_view in, UpgradeRequest& out);
// A "HTTP/1.1 101" response that upgrades to kUpgradeToken; kBad for any other response.
[[nodiscard]] Head parse_upgrade_response(std::string_view in);

[[nodiscard]] std::string upgrade_request(std::string_view path, std::string_view host);
[[nodiscard]] std::string upgrade_response();
// A short plain response with `status` (400, 404, 503) that closes the connection.
[[nodiscard]] std::string error_response(int status);

}  // namespace mesh::relay
