#include "shared/kcp/timer.h"

#include <algorithm>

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
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

uint64_t UpdateTimer::Add(UDPSession* s, Clock::time_point first) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  live_.emplace(id, Live{s, first});
  const bool earliest = heap_.empty() || first < heap_.front().at;
  heap_.push_back(Entry{first, id});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  if (earliest) cv_.notify_one();
  return id;
}

void UpdateTimer::Reschedule(uint64_t id, Clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end() || at >= it->second.at) return;
  it->second.at = at;
  // Only a new earliest deadline changes what the thread waits for.
  const bool earliest = heap_.empty() || at < heap_.front().at;
  heap_.push_back(Entry{at, id});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  if (earliest) cv_.notify_one();
}

void UpdateTimer::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

void UpdateTimer::Run() {
  SetThreadName("kcp-timer");
  std::unique_lock lock(mu_);
  for (;;) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (heap_.front().at > now) {
      cv_.wait_until(lock, heap_.front().at);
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
