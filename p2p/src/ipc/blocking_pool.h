// The few detached threads on which the host link's blocking reads and writes run. Any thread
// may post a job; the jobs run on the pool's threads.
#pragma once

#include <functional>
#include <memory>

#include "sidecar_limits.h"

namespace p2p {

// A few detached threads that run blocking jobs. Copies share the threads. Destroying the last
// copy lets the threads end after their current job without joining them, so a read that
// blocks forever never holds up the end of the process.
class BlockingPool {
 public:
  explicit BlockingPool(int threads = kBlockingThreads);
  // Runs `job` on one of the threads, after the jobs posted before it have started.
  void post(std::function<void()> job) const;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p
