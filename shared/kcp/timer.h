// The update timer shared by every KCP session of the process: one thread (kcp-timer)
// that calls each session's update when it falls due, earliest deadline first. A
// session's update runs only when its KCP needs one (a resend, a probe, a flush); a
// session with nothing in flight has no deadline and costs the thread no wake-up.
//
// On Linux the thread sleeps on a timerfd that any caller re-arms in place: a deadline
// brought forward (a write puts a segment in flight) or dropped (its ACK came back)
// changes when the thread wakes without waking it now. Elsewhere it waits on a
// condition variable, which a new earliest deadline has to wake.
//
// Thread safety: every member function may be called from any thread that holds no
// session lock (the timer takes a session's lock while it updates it or asks it for
// its deadline).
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
  // The session's need moved later or went away: takes its deadline from the session
  // (UDPSession::TimerDeadline) so that the thread does not wake for an update with
  // nothing to do. Worth calling only where re-arming is cheap (kCheapRearm).
  void Refresh(uint64_t id);
  // After Remove returns, the session's update is not running and never runs again.
  void Remove(uint64_t id);

  // Moving the wake-up time costs no wake-up of the timer thread.
#ifdef __linux__
  static constexpr bool kCheapRearm = true;
#else
  static constexpr bool kCheapRearm = false;
#endif

  // "No update needed" as a deadline.
  static constexpr Clock::time_point kNever = Clock::time_point::max();

 private:
  UpdateTimer();
  void Run();
  // Pops the entries at the heap's front that are no longer their session's deadline.
  void DropStaleLocked();
  // A new deadline `at` for the thread, when it is earlier than the one it waits for.
  void WakeByLocked(Clock::time_point at);
  // Linux: sets the timerfd to expire at `at` (kNever: disarms it).
  void ArmLocked(Clock::time_point at);
  // The thread's own wait: until `at` (kNever: until woken), with mu_ held on entry and
  // on return.
  void WaitLocked(std::unique_lock<std::mutex>& lock, Clock::time_point at);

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
  // When the thread will wake next, as far as anyone has armed it (kNever: not armed).
  Clock::time_point armed_ = kNever;
  int timer_fd_ = -1;  // Linux: the timerfd the thread reads
  std::thread thread_;
};

}  // namespace veyra::kcp
