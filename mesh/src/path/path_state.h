// A connection's path list, selected path and recent path events, written by the connection's
// strand and read by snapshots and watches from any thread under cond.mutex().
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "mesh/path.h"
#include "util/async_condition.h"

namespace mesh {

class PathState {
 public:
  // Events kept for watchers that have not taken them yet.
  static constexpr std::size_t kKeptEvents = 16;

  // Requires: cond.mutex() held.
  void select_locked(PathInfo path) {
    snapshot.selected = path.id;
    bool known = false;
    for (auto& p : snapshot.paths) known = known || p.id == path.id;
    if (!known) snapshot.paths.push_back(path);
    events.push_back(PathEvent{PathEvent::Kind::kSelected, std::move(path)});
    ++last_seq;
    if (events.size() > kKeptEvents) events.pop_front();
    cond.notify_all();
  }
  void end_locked() {
    ended = true;
    cond.notify_all();
  }

  // A watch of `state` from its next event on.
  static PathWatch watch(const std::shared_ptr<PathState>& state) {
    std::lock_guard lock(state->cond.mutex());
    return PathWatch(state, state->last_seq);
  }

  AsyncCondition cond;
  PathSnapshot snapshot;
  std::deque<PathEvent> events;  // the last events, the newest at the back
  std::uint64_t last_seq = 0;    // sequence number of events.back()
  bool ended = false;
};

}  // namespace mesh
