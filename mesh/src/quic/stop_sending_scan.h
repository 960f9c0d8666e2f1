// A scan of a decrypted QUIC packet payload (RFC 9000, section 19) for the STOP_SENDING frames
// it carries. ngtcp2 acts on a peer's STOP_SENDING without telling the application, so the
// connection learns the stop code from the payload as it is decrypted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mesh {

struct StopSending {
  std::int64_t stream_id = 0;
  std::uint64_t code = 0;
  friend bool operator==(const StopSending&, const StopSending&) = default;
};

// Appends every STOP_SENDING frame of `payload` to `out`, in order. The scan stops at the
// first frame it cannot take apart (a truncated frame or a type this version does not speak);
// what came before it is kept.
void find_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out);

}  // namespace mesh
