// The local-network lookup core (see mdns_core.h).
#include "mdns/mdns_core.h"

#include <algorithm>

namespace mesh::mdns {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// Announcements at start and after an address change, this far apart.
constexpr int kAnnouncements = 2;
constexpr std::uint64_t kAnnounceGap = kSecond;
// A query brought forward waits at least this long after the one before.
constexpr std::uint64_t kMinQueryGap = kSecond / 10;
// Our records are multicast at most once a second in answer to queries.
constexpr std::uint64_t kMinAnswerGap = kSecond;
// Unicast answers to queries from other ports carry at most this TTL.
constexpr std::uint32_t kUnicastTtl = 10;
// Bounds on what others can make us keep.
constexpr std::size_t kMaxInstances = 256;
constexpr std::size_t kMaxHosts = 256;
constexpr std::size_t kMaxAddrsPerHost = 16;
// Entries one source address can hold in each cache: a host runs a few endpoints, not hundreds.
constexpr std::size_t kMaxPerSource = 16;
// Sources whose answers are kept for one name: the true host answers from one address per
// family it announces on, and a few more leave room for what others claim.
constexpr std::size_t kMaxSourcesPerName = 4;
// The longest TTL we honour, in seconds. A learnt record outlives its last refresh by at most
// this, so a forged answer with a TTL of years cannot hold its cache slot for good. Honest peers
// lose nothing: they announce 120 s and are asked again once half of that has passed.
constexpr std::uint32_t kMaxLearntTtl = 300;

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

std::string lower_text(const Name& name) {
  std::string s = name_text(name);
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::uint64_t expiry(std::uint64_t now, std::uint32_t ttl) {
  return now + static_cast<std::uint64_t>(ttl) * kSecond;
}

// A cached record goes into a query's known answers while more than half its TTL remains.
bool fresh_for_known_answer(std::uint64_t expires, std::uint32_t ttl, std::uint64_t now) {
  return expires > now && (expires - now) * 2 > static_cast<std::uint64_t>(ttl) * kSecond;
}

std::optional<std::uint16_t> txt_port6(const TxtData& txt) {
  for (const auto& s : txt.strings) {
    if (s.rfind("port6=", 0) != 0 || s.size() > 11 || s.size() == 6) continue;
    std::uint32_t v = 0;
    for (char c : s.substr(6)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v == 0 || v > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::string id_label(const EndpointId& id) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : id.bytes()) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<EndpointId> id_from_label(std::string_view label) {
  if (label.size() != 52) return std::nullopt;
  std::array<std::uint8_t, EndpointId::kSize> bytes{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::uint32_t v = 0;
    if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      return std::nullopt;
    }
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bytes[n++] = static_cast<std::uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits: the 4 spare bits must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return EndpointId::from_bytes(bytes);
}

template <typename Entry>
Entry* MdnsCore::SourcedCache<Entry>::find(const std::string& name,
                                           const asio::ip::address& source) {
  auto it = entries_.find(Key{name, source});
  return it == entries_.end() ? nullptr : &it->second;
}

template <typename Entry>
Entry& MdnsCore::SourcedCache<Entry>::put(const std::string& name,
                                          const asio::ip::address& source) {
  if (Entry* e = find(name, source)) return *e;
  if (per_source_[source] >= kMaxPerSource) {
    evict_nearest_expiry([&](const Key& k) { return k.second == source; });
  }
  if (of(name).size() >= kMaxSourcesPerName) {
    evict_nearest_expiry([&](const Key& k) { return k.first == name; });
  }
  if (entries_.size() >= max_entries_) {
    const auto most = std::max_element(per_source_.begin(), per_source_.end(),
                                       [](const auto& a, const auto& b) {
                                         return a.second < b.second;
                                       })->first;
    evict_nearest_expiry([&](const Key& k) { return k.second == most; });
  }
  ++per_source_[source];
  return entries_[Key{name, source}];
}

template <typename Entry>
void MdnsCore::SourcedCache<Entry>::erase(const std::string& name,
                                          const asio::ip::address& source) {
  if (auto it = entries_.find(Key{name, source}); it != entries_.end()) remove(it);
}

template <typename Entry>
template <typename Pred>
void MdnsCore::SourcedCache<Entry>::erase_if(Pred pred) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = pred(it->second) ? remove(it) : std::next(it);
  }
}

template <typename Entry>
std::vector<const std::pair<const typename MdnsCore::SourcedCache<Entry>::Key, Entry>*>
MdnsCore::SourcedCache<Entry>::of(const std::string& name) const {
  std::vector<const std::pair<const Key, Entry>*> out;
  // The unspecified IPv4 address sorts before every other address.
  for (auto it = entries_.lower_bound(Key{name, asio::ip::address()});
       it != entries_.end() && it->first.first == name; ++it) {
    out.push_back(&*it);
  }
  return out;
}

template <typename Entry>
template <typename Pred>
void MdnsCore::SourcedCache<Entry>::evict_nearest_expiry(Pred pred) {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (pred(it->first) &&
        (victim == entries_.end() || it->second.expires < victim->second.expires)) {
      victim = it;
    }
  }
  if (victim != entries_.end()) remove(victim);
}

template <typename Entry>
auto MdnsCore::SourcedCache<Entry>::remove(typename std::map<Key, Entry>::iterator it) ->
    typename std::map<Key, Entry>::iterator {
  auto count = per_source_.find(it->first.second);
  if (--count->second == 0) per_source_.erase(count);
  return entries_.erase(it);
}

MdnsCore::MdnsCore(EndpointId self, const std::string& service, std::uint64_t interval,
                   std::uint64_t now)
    : self_(self),
      service_{"_" + service, "_udp", "local"},
      instance_{id_label(self), "_" + service, "_udp", "local"},
      host_{id_label(self), "local"},
      interval_(interval),
      query_at_(now),
      ptrs_(kMaxInstances),
      srvs_(kMaxInstances),
      hosts_(kMaxHosts) {}

void MdnsCore::set_local_addrs(const LocalAddrs& addrs, std::uint64_t now) {
  if (local_ == addrs) return;
  local_ = addrs;
  announcements_left_ = kAnnouncements;
  announce_at_ = now;
}

std::vector<Record> MdnsCore::own_records(std::uint32_t ttl) const {
  std::vector<Record> out;
  out.push_back({service_, kTypePtr, kClassIn, false, ttl, PtrData{instance_}});
  out.push_back({instance_, kTypeSrv, kClassIn, true, ttl, SrvData{0, 0, local_->port4, host_}});
  TxtData txt{{"id=" + self_.to_hex()}};
  if (local_->port6 != 0) txt.strings.push_back("port6=" + std::to_string(local_->port6));
  out.push_back({instance_, kTypeTxt, kClassIn, true, ttl, std::move(txt)});
  for (const auto& a : local_->addrs) {
    if (a.is_v4()) {
      out.push_back({host_, kTypeA, kClassIn, true, ttl, a.to_v4().to_bytes()});
    } else {
      out.push_back({host_, kTypeAaaa, kClassIn, true, ttl, a.to_v6().to_bytes()});
    }
  }
  return out;
}

std::optional<Outgoing> MdnsCore::response(std::vector<Record> answers,
                                           std::vector<Record> additionals, std::uint16_t id,
                                           std::vector<Question> questions,
                                           std::optional<IpAddr> unicast_to) const {
  Message m;
  m.id = id;
  m.flags = 0x8400;  // a response, authoritative
  m.questions = std::move(questions);
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  auto bytes = write_message(m);
  if (!bytes) return std::nullopt;
  return Outgoing{std::move(*bytes), unicast_to};
}

std::optional<Outgoing> MdnsCore::goodbye() const {
  if (!local_) return std::nullopt;
  return response(own_records(0), {}, 0, {}, std::nullopt);
}

std::vector<Outgoing> MdnsCore::on_timer(std::uint64_t now) {
  std::vector<Outgoing> out;
  expire(now);
  if (local_ && announcements_left_ > 0 && now >= announce_at_) {
    if (auto r = response(own_records(kRecordTtl), {}, 0, {}, std::nullopt)) {
      out.push_back(std::move(*r));
    }
    last_multicast_answer_ = now;
    --announcements_left_;
    announce_at_ = now + kAnnounceGap;
  }
  if (now >= query_at_) {
    Message q;
    q.questions.push_back({service_, kTypePtr, kClassIn, false});
    // Known answers: what we hold with more than half its TTL left, so responders stay quiet.
    // Our own record is one of them: our responder hears our query and must not answer it.
    if (local_) q.answers.push_back(own_records(kRecordTtl).front());
    const std::string* last = nullptr;
    for (const auto& [key, ptr] : ptrs_.entries()) {
      const auto& [instance, source] = key;
      if (q.answers.size() >= kMaxRecordsPerSection) break;
      if (last && *last == instance) continue;  // one known answer per instance
      const SrvEntry* srv = srvs_.find(instance, source);
      if (!fresh_for_known_answer(ptr.expires, ptr.ttl, now) || !srv ||
          !fresh_for_known_answer(srv->expires, srv->ttl, now)) {
        continue;
      }
      auto name = name_from_text(instance);
      if (!name) continue;
      last = &instance;
      const auto left = static_cast<std::uint32_t>((ptr.expires - now) / kSecond);
      q.answers.push_back({service_, kTypePtr, kClassIn, false, left, PtrData{std::move(*name)}});
    }
    if (auto bytes = write_message(q)) out.push_back({std::move(*bytes), std::nullopt});
    last_query_ = now;
    query_at_ = now + interval_;
  }
  return out;
}

std::uint64_t MdnsCore::next_deadline() const {
  std::uint64_t at = query_at_;
  if (local_ && announcements_left_ > 0) at = std::min(at, announce_at_);
  return at;
}

void MdnsCore::query_soon(std::uint64_t now) {
  query_at_ = std::min(query_at_, std::max(now, last_query_ + kMinQueryGap));
}

std::vector<Outgoing> MdnsCore::receive(std::span<const std::uint8_t> bytes, const IpAddr& from,
                                        std::uint64_t now) {
  auto m = parse_message(bytes);
  if (!m) return {};
  if (m->is_response()) {
    // Responses from any other port are not mDNS responses (RFC 6762 section 6).
    if (from.port() == kMdnsPort) learn(*m, from.address(), now);
    return {};
  }
  return answer_query(*m, from, now);
}

std::vector<Outgoing> MdnsCore::answer_query(const Message& query, const IpAddr& from,
                                             std::uint64_t now) {
  if (!local_) return {};
  bool want_all = false, want_addrs = false;
  for (const auto& q : query.questions) {
    const bool any = q.type == kTypeAny;
    if (same_name(q.name, service_) && (q.type == kTypePtr || any)) want_all = true;
    if (same_name(q.name, instance_) && (q.type == kTypeSrv || q.type == kTypeTxt || any)) {
      want_all = true;
    }
    if (same_name(q.name, host_) && (q.type == kTypeA || q.type == kTypeAaaa || any)) {
      want_addrs = true;
    }
  }
  if (!want_all && !want_addrs) return {};
  const bool legacy = from.port() != kMdnsPort;
  // Known-answer suppression: the querier already holds our record with at least half its TTL.
  if (!legacy && want_all) {
    for (const auto& k : query.answers) {
      const auto* ptr = std::get_if<PtrData>(&k.data);
      if (k.type == kTypePtr && ptr && same_name(k.name, service_) &&
          same_name(ptr->target, instance_) && k.ttl * 2 >= kRecordTtl) {
        want_all = false;
      }
    }
    if (!want_all && !want_addrs) return {};
  }
  if (!legacy && last_multicast_answer_ && now - *last_multicast_answer_ < kMinAnswerGap) {
    return {};
  }
  const std::uint32_t ttl = legacy ? kUnicastTtl : kRecordTtl;
  auto records = own_records(ttl);
  std::vector<Record> answers, additionals;
  for (auto& r : records) {
    const bool is_addr = r.type == kTypeA || r.type == kTypeAaaa;
    if (want_all ? r.type == kTypePtr : is_addr) {
      answers.push_back(std::move(r));
    } else if (want_all) {
      additionals.push_back(std::move(r));
    }
  }
  std::optional<IpAddr> to;
  std::vector<Question> echoed;
  std::uint16_t id = 0;
  if (legacy) {
    to = from;
    id = query.id;
    echoed = query.questions;
  } else {
    last_multicast_answer_ = now;
  }
  auto r = response(std::move(answers), std::move(additionals), id, std::move(echoed), to);
  if (!r) return {};
  return {std::move(*r)};
}

std::optional<EndpointId> MdnsCore::instance_id(const Name& name) const {
  if (name.size() != service_.size() + 1) return std::nullopt;
  if (!same_name(Name(name.begin() + 1, name.end()), service_)) return std::nullopt;
  auto id = id_from_label(name.front());
  if (!id || *id == self_) return std::nullopt;
  return id;
}

void MdnsCore::learn(const Message& m, const asio::ip::address& source, std::uint64_t now) {
  std::vector<const Record*> records;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) records.push_back(&r);
  }
  // Service records first, so the addresses of the hosts they name are taken in the same pass.
  // What a message says is kept under its source: a goodbye or a cache flush from one host
  // cannot remove what another said.
  for (const Record* r : records) {
    const std::uint32_t ttl = std::min(r->ttl, kMaxLearntTtl);
    if (r->type == kTypePtr && same_name(r->name, service_)) {
      const auto& ptr = std::get<PtrData>(r->data);
      if (!instance_id(ptr.target)) continue;
      const auto key = lower_text(ptr.target);
      if (ttl == 0) {
        ptrs_.erase(key, source);
        srvs_.erase(key, source);
      } else {
        ptrs_.put(key, source) = {expiry(now, ttl), ttl};
      }
    } else if (r->type == kTypeSrv && instance_id(r->name)) {
      const auto key = lower_text(r->name);
      if (ttl == 0) {
        srvs_.erase(key, source);
        continue;
      }
      const auto& srv = std::get<SrvData>(r->data);
      auto& e = srvs_.put(key, source);
      e.expires = expiry(now, ttl);
      e.ttl = ttl;
      e.port = srv.port;
      e.host = lower_text(srv.target);
    }
  }
  for (const Record* r : records) {
    if (r->type == kTypeTxt && instance_id(r->name)) {
      if (auto* srv = srvs_.find(lower_text(r->name), source)) {
        srv->port6 = txt_port6(std::get<TxtData>(r->data));
      }
    }
  }
  std::vector<std::string> flushed;
  for (const Record* r : records) {
    if (r->type != kTypeA && r->type != kTypeAaaa) continue;
    const auto host = lower_text(r->name);
    const auto& srvs = srvs_.entries();
    const bool named = std::any_of(srvs.begin(), srvs.end(), [&](const auto& s) {
      return s.first.second == source && s.second.host == host;
    });
    if (!named) continue;
    asio::ip::address addr;
    if (const auto* a = std::get_if<AData>(&r->data)) {
      addr = asio::ip::address_v4(*a);
    } else {
      addr = asio::ip::address_v6(std::get<AaaaData>(r->data));
    }
    const std::uint32_t ttl = std::min(r->ttl, kMaxLearntTtl);
    if (ttl == 0) {
      if (auto* h = hosts_.find(host, source)) h->addrs.erase(addr);
      continue;
    }
    auto& entry = hosts_.put(host, source);
    // A cache-flush record replaces what an earlier message said about the host's addresses.
    if (r->cache_flush && std::find(flushed.begin(), flushed.end(), host) == flushed.end()) {
      flushed.push_back(host);
      entry.addrs.clear();
      entry.expires = 0;
    }
    if (entry.addrs.count(addr) || entry.addrs.size() < kMaxAddrsPerHost) {
      entry.addrs[addr] = {expiry(now, ttl), ttl};
      entry.expires = std::max(entry.expires, expiry(now, ttl));
    }
  }
}

void MdnsCore::expire(std::uint64_t now) {
  ptrs_.erase_if([now](const Cached& e) { return e.expires <= now; });
  srvs_.erase_if([now](const SrvEntry& e) { return e.expires <= now; });
  hosts_.erase_if([now](HostEntry& h) {
    std::erase_if(h.addrs, [now](const auto& e) { return e.second.expires <= now; });
    return h.addrs.empty();
  });
}

std::vector<IpAddr> MdnsCore::lookup(const EndpointId& peer, std::uint64_t now) const {
  Name instance = instance_;
  instance.front() = id_label(peer);
  std::vector<IpAddr> out;
  for (const auto* e : srvs_.of(lower_text(instance))) {
    const SrvEntry& srv = e->second;
    if (srv.expires <= now) continue;
    auto host = hosts_.entries().find({srv.host, e->first.second});
    if (host == hosts_.entries().end()) continue;
    for (const auto& [addr, c] : host->second.addrs) {
      if (c.expires <= now) continue;
      if (addr.is_v4()) {
        if (srv.port != 0) out.emplace_back(addr, srv.port);
      } else if (!addr.to_v6().is_link_local()) {
        // A link-local address would need the scope of the interface it was heard on.
        const std::uint16_t port = srv.port6.value_or(srv.port);
        if (port != 0) out.emplace_back(addr, port);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<EndpointId> MdnsCore::known(std::uint64_t now) const {
  std::vector<EndpointId> out;
  const std::string* last = nullptr;
  for (const auto& [key, srv] : srvs_.entries()) {
    const auto& instance = key.first;
    if (last && *last == instance) continue;  // lookup() took every source of it
    last = &instance;
    auto name = name_from_text(instance);
    if (!name) continue;
    if (auto id = instance_id(*name); id && !lookup(*id, now).empty()) out.push_back(*id);
  }
  return out;
}

}  // namespace mesh::mdns
