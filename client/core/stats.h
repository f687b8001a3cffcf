// Traffic statistics of one connection: the payload bytes sent and received and the last
// measured round trip, with the texts the statistics card shows.
//
// Thread safety: every member may be called from any thread. The counters are single
// atomic 64-bit operations, so a reader may see a ping and counters from slightly
// different moments. The update callback is set at construction and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace veyra::core {

// "0 B" .. "1023 B", then "%.2f KB", "%.2f MB", "%.2f GB", "%.2f TB" in powers of 1024.
std::string humanReadableBytes(uint64_t b);

class Stats {
 public:
  // updateCallback: called by Update(); may be empty.
  explicit Stats(std::function<void()> updateCallback = {})
      : updateCallback_(std::move(updateCallback)) {}
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void IncrementSend(uint64_t n) { send_.fetch_add(n, std::memory_order_relaxed); }
  void IncrementReceive(uint64_t n) { receive_.fetch_add(n, std::memory_order_relaxed); }
  // The last round trip in nanoseconds.
  void SetPing(int64_t nanos) { pingLatency_.store(nanos, std::memory_order_relaxed); }
  // Calls the update callback if there is one.
  void Update() const;

  // "--" before the first measured round trip, "<1ms" under a millisecond, else "%dms".
  std::string GetPing() const;
  std::string GetSend() const { return humanReadableBytes(SendBytes()); }
  std::string GetReceive() const { return humanReadableBytes(ReceiveBytes()); }

  uint64_t SendBytes() const { return send_.load(std::memory_order_relaxed); }
  uint64_t ReceiveBytes() const { return receive_.load(std::memory_order_relaxed); }
  int64_t PingNanos() const { return pingLatency_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> send_{0};
  std::atomic<uint64_t> receive_{0};
  std::atomic<int64_t> pingLatency_{0};
  const std::function<void()> updateCallback_;
};

// The record shown while there is no connection: all zero, never changed.
const Stats& ZeroStats();

}  // namespace veyra::core
