// The local-network lookup of one endpoint without I/O: what to announce, when to query, how to
// answer queries and what the answers teach. Times are nanoseconds on the endpoint clock's scale
// and come in with every call; packets to send and the next deadline come out. Not thread-safe:
// its owner (MdnsService) serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "mdns/dns_message.h"
#include "mesh/address.h"
#include "mesh/keys.h"

namespace mesh::mdns {

constexpr std::uint16_t kMdnsPort = 5353;
// The TTL of every record we announce, in seconds.
constexpr std::uint32_t kRecordTtl = 120;

// The DNS label that names an endpoint: its 32 bytes in lowercase base32 (RFC 4648 alphabet,
// no padding), 52 characters, since 64 hexadecimal digits would not fit in one label.
[[nodiscard]] std::string id_label(const EndpointId& id);
// The id a label names; none for anything id_label cannot have produced (case is ignored).
[[nodiscard]] std::optional<EndpointId> id_from_label(std::string_view label);

// What this endpoint announces: its IP addresses, the port of its IPv4 socket and that of its
// IPv6 socket (0: none).
struct LocalAddrs {
  std::vector<asio::ip::address> addrs;
  std::uint16_t port4 = 0;
  std::uint16_t port6 = 0;

  friend bool operator==(const LocalAddrs&, const LocalAddrs&) = default;
};

// A datagram to send: to the mDNS group of each interface, or to one address (the answer to a
// query that did not come from the mDNS port).
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::optional<IpAddr> unicast_to;
};

class MdnsCore {
 public:
  // `service` is the service name without underscore ("lorquin-own1"); `query_interval_ns` the
  // time between two queries.
  MdnsCore(EndpointId self, const std::string& service, std::uint64_t query_interval_ns,
           std::uint64_t now);

  // Sets the addresses to announce. A change starts a new announcement (twice, 1 s apart).
  void set_local_addrs(const LocalAddrs& addrs, std::uint64_t now);

  // Takes one received datagram from `from`. Returns the answers to send (none for anything
  // malformed, our own packets and responses that did not come from the mDNS port).
  std::vector<Outgoing> receive(std::span<const std::uint8_t> bytes, const IpAddr& from,
                                std::uint64_t now);

  // The packets due at `now` (announcements, the periodic query); drops expired records.
  std::vector<Outgoing> on_timer(std::uint64_t now);
  // When on_timer() has something to do next.
  [[nodiscard]] std::uint64_t next_deadline() const;

  // Brings the next query forward (a connect waits for a peer that is not known).
  void query_soon(std::uint64_t now);

  // The goodbye: every record we announced, with TTL 0. None before any address was set.
  std::optional<Outgoing> goodbye() const;

  // The socket addresses of `peer` known now, sorted; empty when it is not known. Every source
  // that answered for `peer` adds its addresses: a dial tries them all, so a false answer from
  // one host cannot hide the true one (the handshake then tells which holds the peer's key).
  [[nodiscard]] std::vector<IpAddr> lookup(const EndpointId& peer, std::uint64_t now) const;

  // The ids of every peer with a usable entry now.
  [[nodiscard]] std::vector<EndpointId> known(std::uint64_t now) const;

 private:
  struct Cached {
    std::uint64_t expires = 0;
    std::uint32_t ttl = 0;
  };
  struct SrvEntry : Cached {
    std::uint16_t port = 0;
    std::string host;  // lowercased name text
    std::optional<std::uint16_t> port6;
  };
  struct HostEntry {
    std::uint64_t expires = 0;  // the latest of its addresses'
    std::map<asio::ip::address, Cached> addrs;
  };

  // What each source address said about each name (lowercased name text). Bounded three ways,
  // so that one source cannot crowd out the others: entries in all, entries from one source and
  // sources for one name. A new entry past a bound evicts the one nearest expiry, in all from
  // the source holding the most. `Entry` has `expires`.
  template <typename Entry>
  class SourcedCache {
   public:
    using Key = std::pair<std::string, asio::ip::address>;
    explicit SourcedCache(std::size_t max_entries) : max_entries_(max_entries) {}

    Entry* find(const std::string& name, const asio::ip::address& source);
    // The entry of (name, source), made (evicting as the bounds say) when there is none.
    Entry& put(const std::string& name, const asio::ip::address& source);
    void erase(const std::string& name, const asio::ip::address& source);
    template <typename Pred>
    void erase_if(Pred pred);
    // Every entry, by name and then source: those of one name are adjacent.
    [[nodiscard]] const std::map<Key, Entry>& entries() const { return entries_; }
    // The entries of `name`, one per source, with their keys.
    [[nodiscard]] std::vector<const std::pair<const Key, Entry>*> of(
        const std::string& name) const;

   private:
    template <typename Pred>
    void evict_nearest_expiry(Pred pred);
    typename std::map<Key, Entry>::iterator remove(typename std::map<Key, Entry>::iterator it);

    const std::size_t max_entries_;
    std::map<Key, Entry> entries_;
    std::map<asio::ip::address, std::size_t> per_source_;
  };

  std::vector<Record> own_records(std::uint32_t ttl) const;
  std::optional<Outgoing> response(std::vector<Record> answers, std::vector<Record> additionals,
                                   std::uint16_t id, std::vector<Question> questions,
                                   std::optional<IpAddr> unicast_to) const;
  std::vector<Outgoing> answer_query(const Message& query, const IpAddr& from,
                                     std::uint64_t now);
  void learn(const Message& response, const asio::ip::address& source, std::uint64_t now);
  std::optional<EndpointId> instance_id(const Name& name) const;
  void expire(std::uint64_t now);

  const EndpointId self_;
  const Name service_;   // _service._udp.local
  const Name instance_;  // <label>._service._udp.local
  const Name host_;      // <label>.local
  const std::uint64_t interval_;

  std::optional<LocalAddrs> local_;
  int announcements_left_ = 0;
  std::uint64_t announce_at_ = 0;
  std::uint64_t query_at_ = 0;
  std::uint64_t last_query_ = 0;
  std::optional<std::uint64_t> last_multicast_answer_;

  // Learnt records: service records by instance name (PTR, SRV), addresses by host name.
  SourcedCache<Cached> ptrs_;
  SourcedCache<SrvEntry> srvs_;
  SourcedCache<HostEntry> hosts_;
};

}  // namespace mesh::mdns
