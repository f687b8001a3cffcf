/*
 * Runs named threads and joins them later. Each thread sets its own shared flag after its function
 * returns, so Reap can pick out the finished threads without blocking on the running ones.
 */
#include "shared/base/thread.h"

namespace veyra {

void Workers::Spawn(const char* name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([name, fn = std::move(fn), done] {
    SetThreadName(name);
    fn();
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lock(mu_);
  workers_.push_back(Worker{std::move(t), std::move(done)});
}

void Workers::Reap(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joins happen outside mu_, so Spawn and other Reap calls are not held up while this one waits.
  for (auto& w : finished) w.thread.join();
}

}  // namespace veyra
