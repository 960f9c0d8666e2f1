// The blocking threads: a job queue under a mutex (a leaf lock) and detached threads.
#include "ipc/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace p2p {
namespace {

struct PoolCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool stopping = false;                    // guarded by mu

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

}  // namespace

// The handle that BlockingPool copies share; the threads hold only the core.
struct BlockingPool::State {
  std::shared_ptr<PoolCore> core = std::make_shared<PoolCore>();

  ~State() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(core->mu);
      core->stopping = true;
      dropped.swap(core->jobs);
    }
    core->cv.notify_all();
  }
};

BlockingPool::BlockingPool(int threads) : state_(std::make_shared<State>()) {
  for (int i = 0; i < threads; ++i) {
    std::thread([core = state_->core] { core->run(); }).detach();
  }
}

void BlockingPool::post(std::function<void()> job) const {
  PoolCore& core = *state_->core;
  {
    std::lock_guard lock(core.mu);
    core.jobs.push_back(std::move(job));
  }
  core.cv.notify_one();
}

}  // namespace p2p
