/*
 * Keeps each slot's value in per-thread arrays indexed by a process-wide counter; a thread's first
 * Set brings its ExitRunner into being, whose destructor calls each slot's exit function with the
 * non-null values when the thread ends.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "shared/pool/thread_slot.h"

namespace veyra::pool {
namespace {

// The pools need three slots (byte cache, compressor, decompressor).
constexpr unsigned kMaxSlots = 8;
ThreadSlot::ExitFn g_exit[kMaxSlots];
std::atomic<unsigned> g_slots{0};

constinit thread_local void* t_values[kMaxSlots] = {};
constinit thread_local bool t_ending = false;

struct ExitRunner {
  bool armed = false;
  ~ExitRunner() {
    // From here on Set fails, so exit functions cannot store new values.
    t_ending = true;
    for (unsigned i = 0; i < kMaxSlots; ++i) {
      if (void* v = t_values[i]) {
        t_values[i] = nullptr;
        g_exit[i](v);
      }
    }
  }
};
thread_local ExitRunner t_runner;

}  // namespace

ThreadSlot::ThreadSlot(ExitFn on_exit) : on_exit_(on_exit) {
  index_ = g_slots.fetch_add(1);
  if (index_ >= kMaxSlots) {
    std::fputs("pool: too many thread slots\n", stderr);
    std::abort();
  }
  g_exit[index_] = on_exit_;
}

void* ThreadSlot::Get() const { return t_values[index_]; }

bool ThreadSlot::Set(void* value) {
  if (t_ending) return false;
  t_runner.armed = true;  // first use in this thread registers the clean-up
  t_values[index_] = value;
  return true;
}

}  // namespace veyra::pool
