// The choice of a connection's real path from probe answers.
#include "direct/path_chooser.h"

#include <algorithm>

namespace mesh::direct {

// The relay path is kept in the list so its round trip is measured, but reselect never picks it; a
// next_probe of 0 makes its first probe due at once.
PathChooser::PathChooser(std::optional<RealPath> relay, ProbeTiming timing)
    : timing_(timing), relay_(std::move(relay)) {
  if (relay_) {
    PathState s;
    s.path = *relay_;
    s.is_relay = true;
    s.next_probe = 0;  // measured at once, then slowly
    paths_.push_back(std::move(s));
  }
}

void PathChooser::set_candidates(const std::vector<RealPath>& paths, std::uint64_t now) {
  std::vector<PathState> kept;
  for (auto& s : paths_) {
    const bool listed = std::find(paths.begin(), paths.end(), s.path) != paths.end();
    // The selected path is kept even when the peer stops listing it, so a connection in use keeps
    // its round trip and answers until reselection drops it.
    if (s.is_relay || listed || (selected_ && *selected_ == s.path)) kept.push_back(std::move(s));
  }
  paths_ = std::move(kept);
  for (const auto& p : paths) {
    // A path already present keeps its timing and round trip; only new ones start with
    // first_interval.
    if (find(p)) continue;
    PathState s;
    s.path = p;
    s.next_probe = now;
    s.interval = timing_.first_interval;
    paths_.push_back(std::move(s));
  }
}

void PathChooser::record_probe(PathState& s, const TxId& tx, std::uint64_t now) {
  s.outstanding.emplace_back(tx, now);
  // Only the newest kKeptProbes are remembered; an answer to an older probe no longer matches.
  if (s.outstanding.size() > kKeptProbes) s.outstanding.pop_front();
  if (s.is_relay) {
    s.next_probe = now + timing_.relay_interval;
  } else if (usable(s, now)) {
    s.next_probe = now + timing_.keepalive;
  } else if (s.last_answer) {
    s.next_probe = now + timing_.lost_retry;
  } else {
    s.next_probe = now + s.interval;
    // A path that has never answered backs off: with a first interval of 100 ms, probes come after
    // 100, 200, 400 ms and so on, up to max_interval.
    s.interval = std::min(s.interval * 2, timing_.max_interval);
  }
}

bool PathChooser::on_answer(const TxId& tx, const RealPath& from, std::uint64_t now) {
  auto* s = find(from);
  if (!s) return false;
  const auto it = std::find_if(s->outstanding.begin(), s->outstanding.end(),
                               [&tx](const auto& o) { return o.first == tx; });
  if (it == s->outstanding.end()) return false;
  const std::uint64_t sample = now - it->second;
  // An answer settles its probe and every older one.
  s->outstanding.erase(s->outstanding.begin(), it + 1);
  // The smoothed round trip keeps 7/8 of the old value: 80 ms and a 160 ms sample give (560 + 160)
  // / 8 = 90 ms.
  s->srtt = s->srtt ? (*s->srtt * 7 + sample) / 8 : sample;
  const bool was_usable = usable(*s, now);
  s->last_answer = now;
  // A direct path that becomes usable leaves its backoff and moves to keepalive probes.
  if (!s->is_relay && !was_usable) s->next_probe = now + timing_.keepalive;
  reselect(now);
  return true;
}

bool PathChooser::usable(const PathState& s, std::uint64_t now) const {
  // A path is usable while its last answer is at most lost_after old; a path that never answered
  // is never usable.
  return s.last_answer && now - *s.last_answer <= timing_.lost_after;
}

void PathChooser::reselect(std::uint64_t now) {
  const PathState* current = selected_ ? find(*selected_) : nullptr;
  if (current && !usable(*current, now)) current = nullptr;
  const PathState* best = nullptr;
  for (const auto& s : paths_) {
    if (s.is_relay || !usable(s, now)) continue;
    if (!best || *s.srtt < *best->srtt) best = &s;
  }
  // Another direct path takes over only when clearly faster (no flapping between equals).
  if (current && best && best != current && *best->srtt * 5 >= *current->srtt * 4) best = current;
  if (best) {
    selected_ = best->path;
  } else {
    // With no usable direct path the selection is cleared, and selected() falls back to the relay.
    selected_.reset();
  }
}

std::optional<RealPath> PathChooser::selected() const {
  if (selected_) return selected_;
  return relay_;
}

std::uint64_t PathChooser::next_deadline() const {
  std::uint64_t at = UINT64_MAX;
  for (const auto& s : paths_) {
    at = std::min(at, s.next_probe);
    if (selected_ && s.path == *selected_ && s.last_answer) {
      // Because usable() accepts an age equal to lost_after, the first instant the selected path
      // counts as lost is one tick later.
      at = std::min(at, *s.last_answer + timing_.lost_after + 1);
    }
  }
  return at;
}

std::optional<std::uint64_t> PathChooser::rtt(const RealPath& path) const {
  const auto* s = find(path);
  return s ? s->srtt : std::nullopt;
}

PathChooser::PathState* PathChooser::find(const RealPath& p) {
  for (auto& s : paths_) {
    if (s.path == p) return &s;
  }
  return nullptr;
}

const PathChooser::PathState* PathChooser::find(const RealPath& p) const {
  for (const auto& s : paths_) {
    if (s.path == p) return &s;
  }
  return nullptr;
}

}  // namespace mesh::direct
