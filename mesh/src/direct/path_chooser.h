// Which real path carries a connection's packets: the relay it started on, or a direct UDP
// path to one of the peer's candidate addresses that answered an authenticated probe. I/O-free:
// time goes in as nanoseconds, answers as (transaction id, where from); out come the probes to
// send now, the selected path and the next time to be called. One per connection, on its strand.
//
// Rules: a direct path is usable only while answers to our own probes come back from exactly
// the address probed; only probes (small) go to a path that has not answered. The usable direct
// path with the lowest round trip carries the traffic (another must be clearly faster to take
// over); when the selected one stops answering for `lost_after`, traffic falls back to the
// relay, and moves back once it answers again. The relay is probed at a slow cadence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "direct/wire_addr.h"
#include "mesh/address.h"

namespace mesh::direct {

struct RealPath {
  std::size_t socket = 0;
  IpAddr remote;
  friend bool operator==(const RealPath&, const RealPath&) = default;
};

struct ProbeTiming {
  std::uint64_t first_interval = 100'000'000;  // a new candidate: probed at once, then after this
  std::uint64_t max_interval = 2'000'000'000;  // doubling up to this while it never answers
  std::uint64_t keepalive = 500'000'000;       // a usable direct path
  std::uint64_t lost_retry = 1'000'000'000;    // a direct path that stopped answering
  std::uint64_t lost_after = 1'500'000'000;    // no answer for this long: not usable
  std::uint64_t relay_interval = 5'000'000'000;
};

class PathChooser {
 public:
  // Outstanding probes kept per path; an answer to an older one is not taken.
  static constexpr std::size_t kKeptProbes = 8;

  PathChooser(std::optional<RealPath> relay, ProbeTiming timing = {});

  // The peer's candidate paths now. Paths already known keep their state; the others are
  // dropped (unless selected: a path in use is kept until it stops answering).
  void set_candidates(const std::vector<RealPath>& paths, std::uint64_t now);

  struct ProbeOut {
    RealPath path;
    TxId tx;
  };
  // The probes due at `now`, each with a new transaction id from `next_tx`, recorded as
  // outstanding. Then re-evaluates the selection (a path may have gone quiet).
  template <typename NextTx>
  std::vector<ProbeOut> on_timer(std::uint64_t now, NextTx&& next_tx) {
    std::vector<ProbeOut> out;
    for (auto& s : paths_) {
      if (now < s.next_probe) continue;
      ProbeOut p{s.path, next_tx()};
      record_probe(s, p.tx, now);
      out.push_back(std::move(p));
    }
    reselect(now);
    return out;
  }

  // An authenticated answer with `tx` came from `from`. True when it answers an outstanding
  // probe sent to exactly that path; only then does anything change.
  bool on_answer(const TxId& tx, const RealPath& from, std::uint64_t now);

  // The path traffic goes over; none when there is neither a usable direct path nor a relay.
  std::optional<RealPath> selected() const;
  bool direct_selected() const { return selected_.has_value(); }
  // When on_timer() wants to be called next.
  std::uint64_t next_deadline() const;

  // The round trip of a path in nanoseconds, once measured. For tests and reports.
  std::optional<std::uint64_t> rtt(const RealPath& path) const;

 private:
  struct PathState {
    RealPath path;
    bool is_relay = false;
    std::deque<std::pair<TxId, std::uint64_t>> outstanding;  // tx, sent at
    std::optional<std::uint64_t> last_answer;
    std::optional<std::uint64_t> srtt;
    std::uint64_t next_probe = 0;
    std::uint64_t interval = 0;  // the current one, for a path that never answered
  };
  bool usable(const PathState& s, std::uint64_t now) const;
  void record_probe(PathState& s, const TxId& tx, std::uint64_t now);
  void reselect(std::uint64_t now);
  PathState* find(const RealPath& p);
  const PathState* find(const RealPath& p) const;

  ProbeTiming timing_;
  std::optional<RealPath> relay_;
  std::vector<PathState> paths_;     // the relay first, when there is one
  std::optional<RealPath> selected_;  // a direct path; none: the relay
};

}  // namespace mesh::direct
