// The network paths of a connection as the path layer sees them: a snapshot of the paths with
// the selected one, and a watch of changes. The connection itself always sees one stable path;
// which real path carries its packets is the path layer's choice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "mesh/address.h"

namespace mesh {

struct PathInfo {
  std::uint64_t id = 0;
  TransportAddr remote;
};

struct PathSnapshot {
  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;  // the id of the path in use, if any
};

struct PathEvent {
  enum class Kind {
    kSelected,  // the selected path changed: `path` is the new one
    kMissed,    // events were dropped because the watcher fell behind
  };
  Kind kind = Kind::kSelected;
  PathInfo path;
};

class PathState;

// Path events of one connection. Holding a watch does not keep the connection open.
class PathWatch {
 public:
  // The next event; none once the connection's state is gone (at once when it already was).
  asio::awaitable<std::optional<PathEvent>> next();

 private:
  friend class PathState;
  PathWatch(std::shared_ptr<PathState> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<PathState> state_;
  std::uint64_t seen_;
};

}  // namespace mesh
