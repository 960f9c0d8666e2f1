// The STUN binding exchange (RFC 8489), the part an endpoint needs to learn its public UDP
// address: a binding request, and a success response carrying XOR-MAPPED-ADDRESS. Pure
// functions over bytes, shared by the relay server's responder and the endpoint; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "direct/wire_addr.h"

namespace mesh::direct::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
// Requests larger than this are not answered (a binding request needs no attributes).
inline constexpr std::size_t kMaxRequest = 548;

using TxId = direct::TxId;

// Whether `bytes` looks like a STUN message: the two top bits of the type zero, the magic
// cookie in place and the length matching the datagram. Lets a socket shared with QUIC tell
// STUN apart without parsing further.
bool is_stun(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> binding_request(const TxId& tx);

// The transaction id of a well-formed binding request (every attribute within the message);
// none for anything else.
std::optional<TxId> parse_binding_request(std::span<const std::uint8_t> bytes);

// The success response to request `tx`, telling the requester it was seen from `mapped`.
std::vector<std::uint8_t> binding_success(const TxId& tx, const WireAddr& mapped);

struct BindingSuccess {
  TxId tx{};
  WireAddr mapped;
};
// A well-formed binding success response with an XOR-MAPPED-ADDRESS; none for anything else.
std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> bytes);

}  // namespace mesh::direct::stun
