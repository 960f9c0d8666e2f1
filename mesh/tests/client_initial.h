// Client Initial datagrams written by hand for the screening's tests and fuzz target: only the
// long header is real; the packet number and payload are zeros, which screening never reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace mesh::testing {

// An Initial with the first byte `first` (its packet number length set to 4), `version`, the
// ids and `token`, filled with zeros to `size` bytes (at least the header's own length).
inline std::vector<std::uint8_t> client_initial(std::uint8_t first, std::uint32_t version,
                                                const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                std::span<const std::uint8_t> token,
                                                std::size_t size = 1200) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(first | 0x03u)};
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(version >> shift));
  }
  out.push_back(static_cast<std::uint8_t>(dcid.datalen));
  out.insert(out.end(), dcid.data, dcid.data + dcid.datalen);
  out.push_back(static_cast<std::uint8_t>(scid.datalen));
  out.insert(out.end(), scid.data, scid.data + scid.datalen);
  // Token length and packet length as 2-byte variable-length integers.
  out.push_back(static_cast<std::uint8_t>(0x40 | token.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  const std::size_t rest = size > out.size() + 2 ? size - out.size() - 2 : 0;
  out.push_back(static_cast<std::uint8_t>(0x40 | rest >> 8));
  out.push_back(static_cast<std::uint8_t>(rest));
  out.resize(out.size() + rest);
  return out;
}

// A connection id of `len` bytes, each `fill`.
inline ngtcp2_cid cid_of(std::size_t len, std::uint8_t fill) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  for (std::size_t i = 0; i < len; ++i) cid.data[i] = fill;
  return cid;
}

}  // namespace mesh::testing
