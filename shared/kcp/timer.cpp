#include "shared/kcp/timer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

#include "shared/base/thread.h"
#include "shared/kcp/session.h"

namespace veyra::kcp {

UpdateTimer& UpdateTimer::Get() {
  // Never destroyed: sessions may outlive static destruction order, and the thread
  // ends with the process.
  static UpdateTimer* timer = new UpdateTimer();
  return *timer;
}

UpdateTimer::UpdateTimer() {
  heap_.reserve(64);
#ifdef __linux__
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    // Without it no session of the process would ever be updated.
    std::fprintf(stderr, "kcp-timer: timerfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
#endif
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

uint64_t UpdateTimer::Add(UDPSession* s, Clock::time_point first) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  live_.emplace(id, Live{s, first});
  heap_.push_back(Entry{first, id});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  WakeByLocked(first);
  return id;
}

void UpdateTimer::Reschedule(uint64_t id, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end() || at >= it->second.at) return;
  it->second.at = at;
  heap_.push_back(Entry{at, id});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  WakeByLocked(at);
}

void UpdateTimer::Refresh(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // The session's own record of the deadline it gave us, read under its lock (timer
  // lock, then session lock): whatever changed it since is either in it already or
  // arrives here afterwards through Reschedule.
  const Clock::time_point at = it->second.session->TimerDeadline();
  if (at == it->second.at) return;
  it->second.at = at;
  if (at != kNever) {
    heap_.push_back(Entry{at, id});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  if (!kCheapRearm) {
    // A later deadline: the thread finds the stale entry when it wakes; an earlier one
    // (a writer's, whose own Reschedule now finds it set) wakes it.
    if (at != kNever) WakeByLocked(at);
    return;
  }
  DropStaleLocked();
  const Clock::time_point next = heap_.empty() ? kNever : heap_.front().at;
  if (next == armed_) return;
  // Moved in place, later (or never) as a rule: the thread sleeps on.
  armed_ = next;
  ArmLocked(next);
}

void UpdateTimer::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

void UpdateTimer::DropStaleLocked() {
  while (!heap_.empty()) {
    const Entry& e = heap_.front();
    auto it = live_.find(e.id);
    if (it != live_.end() && it->second.at == e.at) return;
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
  }
}

void UpdateTimer::ArmLocked([[maybe_unused]] Clock::time_point at) {
#ifdef __linux__
  itimerspec spec{};  // zero: disarmed
  if (at != kNever) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    spec.it_value.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    // A zero value would disarm it; a time in the past fires at once.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
#endif
}

void UpdateTimer::WakeByLocked(Clock::time_point at) {
  if (at >= armed_) return;
  armed_ = at;
#ifdef __linux__
  ArmLocked(at);
#else
  cv_.notify_one();
#endif
}

void UpdateTimer::WaitLocked(std::unique_lock<std::mutex>& lock, Clock::time_point at) {
#ifdef __linux__
  WakeByLocked(at);
  lock.unlock();
  uint64_t expirations = 0;
  // Returns once the armed time has passed (EINTR: look again anyway).
  (void)!::read(timer_fd_, &expirations, sizeof expirations);
  lock.lock();
  // A one-shot timerfd is disarmed once it expired; anyone arming it from here on sets
  // it again.
  armed_ = kNever;
#else
  armed_ = at;
  if (at == kNever) {
    cv_.wait(lock);
  } else {
    cv_.wait_until(lock, at);
  }
  armed_ = kNever;
#endif
}

void UpdateTimer::Run() {
  SetThreadName("kcp-timer");
  std::unique_lock lock(mu_);
  for (;;) {
    DropStaleLocked();
    const Clock::time_point now = Clock::now();
    if (heap_.empty() || heap_.front().at > now) {
      WaitLocked(lock, heap_.empty() ? kNever : heap_.front().at);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    const Entry e = heap_.back();
    heap_.pop_back();
    auto it = live_.find(e.id);
    if (it == live_.end() || it->second.at != e.at) continue;
    // Updated under our lock, so that Remove waits for a running update.
    const Clock::time_point next = it->second.session->OnTimer(now);
    it->second.at = next;
    if (next == kNever) continue;
    heap_.push_back(Entry{next, e.id});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
}

}  // namespace veyra::kcp
