// A connection's path list, selected path and recent path events, written by the connection's
// strand and read by snapshots and watches from any thread under mutex().
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "mesh/path.h"
#include "util/watch.h"

namespace mesh {

class PathState : public WatchLog<PathEvent> {
 public:
  // Events kept for watchers that have not taken them yet.
  static constexpr std::size_t kKeptEvents = 16;

  PathState() : WatchLog(kKeptEvents) {}

  // Requires: mutex() held.
  void select_locked(PathInfo path) {
    snapshot.selected = path.id;
    bool known = false;
    for (auto& p : snapshot.paths) known = known || p.id == path.id;
    if (!known) snapshot.paths.push_back(path);
    publish_locked(PathEvent{PathEvent::Kind::kSelected, std::move(path)});
  }

  // A watch of `state` from its next event on.
  static PathWatch watch(const std::shared_ptr<PathState>& state) {
    std::lock_guard lock(state->mutex());
    return PathWatch(state, state->last_seq_locked());
  }

  PathSnapshot snapshot;  // guarded by mutex()
};

}  // namespace mesh
