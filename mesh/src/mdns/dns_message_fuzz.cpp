// libFuzzer target for the DNS message parser and the lookup core that reads what it parses:
// nothing may crash or read out of bounds, a parsed message must write and parse back to
// itself, and the core must survive any datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "mdns/dns_message.h"
#include "mdns/mdns_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mesh::mdns;
  const std::span<const std::uint8_t> in(data, size);
  if (const auto m = parse_message(in)) {
    FUZZ_CHECK(m->questions.size() <= kMaxRecordsPerSection);
    if (const auto again = write_message(*m)) {
      const auto back = parse_message(*again);
      FUZZ_CHECK(back && *back == *m);
    }
  }
  static const auto self = mesh::SecretKey::generate().public_key();
  mesh::mdns::MdnsCore core(self, "lorquin-own1", 700'000'000, 0);
  core.set_local_addrs({{asio::ip::make_address("10.0.0.1")}, 4000, 0}, 0);
  (void)core.receive(in, {asio::ip::make_address("10.0.0.2"), kMdnsPort}, 1);
  (void)core.receive(in, {asio::ip::make_address("10.0.0.2"), 40000}, 2);
  (void)core.on_timer(3);
  return 0;
}
