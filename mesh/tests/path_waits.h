// Waits on a connection's path notifications, for tests and benchmarks: the remote of the
// selected path, and a wait until it satisfies a predicate.
#pragma once

#include <functional>
#include <variant>

#include <asio/awaitable.hpp>

#include "mesh/connection.h"

namespace mesh::testing {

// The remote of a connection's selected path (an empty CustomAddr when none is).
inline TransportAddr selected(const Connection& c) {
  const auto snap = c.paths();
  for (const auto& p : snap.paths) {
    if (snap.selected && p.id == *snap.selected) return p.remote;
  }
  return CustomAddr{};
}

// Waits until the selected path of `c` has a remote that satisfies `want`.
inline asio::awaitable<bool> wait_path(Connection c,
                                       std::function<bool(const TransportAddr&)> want) {
  auto watch = c.watch_paths();
  if (want(selected(c))) co_return true;  // taken after subscribing: no change is missed
  for (;;) {
    auto e = co_await watch.next();
    if (!e) co_return false;
    if (e->kind == PathEvent::Kind::kSelected && want(e->path.remote)) co_return true;
  }
}

inline bool is_ip(const TransportAddr& a) { return std::holds_alternative<IpAddr>(a); }
inline bool is_relay(const TransportAddr& a) { return std::holds_alternative<RelayAddr>(a); }

}  // namespace mesh::testing
