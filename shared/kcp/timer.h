// The update timer shared by every KCP session of the process: one thread (kcp-timer)
// that calls each session's update when it falls due, earliest deadline first. A
// session's update runs only when its KCP needs one (a resend, a probe, a flush); a
// session with nothing in flight has no deadline and costs the thread no wake-up.
//
// Thread safety: Add and Remove may be called from any thread that holds no session
// lock (the timer takes a session's lock while it updates it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/sync.h"

namespace veyra::kcp {

class UDPSession;

class UpdateTimer {
 public:
  // The process's timer; its thread starts at first use and lives as long as the
  // process.
  static UpdateTimer& Get();

  // Schedules s's first update at `first`; returns the id to remove it with.
  uint64_t Add(UDPSession* s, Clock::time_point first);
  // Brings s's next update forward to `at` (a later time than the one set is ignored).
  void Reschedule(uint64_t id, Clock::time_point at);
  // After Remove returns, the session's update is not running and never runs again.
  void Remove(uint64_t id);

  // "No update needed" as a deadline.
  static constexpr Clock::time_point kNever = Clock::time_point::max();

 private:
  UpdateTimer();
  void Run();

  struct Entry {
    Clock::time_point at;
    uint64_t id;
  };
  static bool Later(const Entry& a, const Entry& b) { return a.at > b.at; }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Live {
    UDPSession* session;
    Clock::time_point at;  // its current deadline (kNever: none)
  };
  std::unordered_map<uint64_t, Live> live_;
  // Min-heap on `at`; entries of removed ids, and those whose time is no longer their
  // session's deadline, are skipped.
  std::vector<Entry> heap_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace veyra::kcp
