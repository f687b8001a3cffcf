// Thread helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace veyra {

// Names the calling thread by its role (kcp-recv, conn-read, tun-pump, ...), as shown by
// debuggers and `top -H`. At most 15 characters are kept on Linux.
void SetThreadName(std::string_view name);

// Nanoseconds of a monotonic clock that keeps running while the machine sleeps
// (CLOCK_BOOTTIME; GetTickCount64 on Windows): compared with the steady clock, it shows
// that the machine was asleep.
int64_t BootTimeNanos();

// Threads started for one owner and joined by it: Spawn starts a named thread, Reap joins
// those that have finished (or, with all = true, every one, waiting for them). Thread-safe;
// Reap(true) must not run on one of the group's own threads. The destructor does not
// join: the owner calls Reap(true) before the state its threads use goes away.
class Workers {
 public:
  void Spawn(const char* name, std::function<void()> fn);
  void Reap(bool all);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace veyra
