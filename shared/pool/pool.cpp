#include "shared/pool/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "shared/pool/thread_slot.h"

namespace veyra::pool {
namespace {

// Idle buffers are kept in lists threaded through their own memory, so keeping and
// handing them out never allocates. Every buffer's memory is at least this large so
// that the link fits even in the 1-, 2- and 4-byte classes.
struct FreeNode {
  FreeNode* next;        // next buffer of the same batch
  FreeNode* next_batch;  // next batch in a shared list (head buffer of a batch only)
  uint32_t count;        // buffers in this batch (head buffer of a batch only)
};
constexpr size_t kMinBlock = 32;
static_assert(sizeof(FreeNode) <= kMinBlock);

// Bytes each thread may hold idle per class, and the most buffers it keeps regardless.
constexpr size_t kThreadBytesPerClass = size_t{512} << 10;
constexpr uint32_t kThreadMaxBuffers = 64;
// Bytes the shared list of a class may hold idle, and its most buffers regardless.
constexpr size_t kSharedBytesPerClass = size_t{8} << 20;
constexpr uint32_t kSharedMaxBuffers = 4096;

constexpr uint32_t threadLimit(int k) {
  return static_cast<uint32_t>(
      std::min<size_t>(kThreadMaxBuffers, kThreadBytesPerClass >> std::min(k, 63)));
}
constexpr uint32_t sharedLimit(int k) {
  return static_cast<uint32_t>(
      std::min<size_t>(kSharedMaxBuffers, kSharedBytesPerClass >> std::min(k, 63)));
}
// A thread that fills its cache hands over half of it at once.
constexpr uint32_t batchSize(int k) { return std::max<uint32_t>(1, threadLimit(k) / 2); }

std::atomic<uint64_t> g_allocated{0};
std::atomic<uint64_t> g_freed{0};

uint8_t* allocate(size_t cap) {
  g_allocated.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint8_t*>(::operator new(std::max(cap, kMinBlock)));
}
void deallocate(void* p) {
  g_freed.fetch_add(1, std::memory_order_relaxed);
  ::operator delete(p);
}
void freeChain(FreeNode* n) {
  while (n != nullptr) {
    FreeNode* next = n->next;
    deallocate(n);
    n = next;
  }
}

// One per class: a stack of batches under a lock that is held for a few pointer moves.
struct alignas(64) SharedClass {
  std::mutex mu;
  FreeNode* batches = nullptr;
  uint32_t idle = 0;
};

// Made on first use and never destroyed: threads that end after static destruction
// has begun still give their caches back safely.
SharedClass* sharedClasses() {
  static SharedClass* const classes = new SharedClass[kClasses];
  return classes;
}

// Adds a batch of count buffers headed by b; false when the class is full (the caller
// then frees the batch, outside the lock).
bool pushBatch(int k, FreeNode* b, uint32_t count) {
  SharedClass& c = sharedClasses()[k];
  std::lock_guard lock(c.mu);
  if (c.idle + count > sharedLimit(k)) return false;
  b->count = count;
  b->next_batch = c.batches;
  c.batches = b;
  c.idle += count;
  return true;
}

FreeNode* popBatch(int k, uint32_t* count) {
  SharedClass& c = sharedClasses()[k];
  std::lock_guard lock(c.mu);
  FreeNode* b = c.batches;
  if (b == nullptr) return nullptr;
  c.batches = b->next_batch;
  c.idle -= b->count;
  *count = b->count;
  return b;
}

// Takes one buffer straight from the shared list (classes no thread caches, and threads
// whose cache is gone); the rest of its batch goes back as a smaller batch.
uint8_t* takeOneShared(int k) {
  SharedClass& c = sharedClasses()[k];
  std::lock_guard lock(c.mu);
  FreeNode* b = c.batches;
  if (b == nullptr) return nullptr;
  c.batches = b->next_batch;
  c.idle -= 1;
  if (b->count > 1) {
    FreeNode* rest = b->next;
    rest->count = b->count - 1;
    rest->next_batch = c.batches;
    c.batches = rest;
  }
  return reinterpret_cast<uint8_t*>(b);
}

void giveOneShared(int k, uint8_t* p) {
  FreeNode* n = new (p) FreeNode{nullptr, nullptr, 0};
  if (!pushBatch(k, n, 1)) deallocate(n);
}

// Per-thread cache: one list per class, made at a thread's first use of the pool and
// handed back to the shared lists when the thread ends.
struct LocalClass {
  FreeNode* head;
  uint32_t count;
};
struct ThreadCache {
  LocalClass cls[kClasses];
};

void flushAndFree(void* p) {
  auto* tc = static_cast<ThreadCache*>(p);
  for (int k = 0; k < kClasses; ++k) {
    LocalClass& lc = tc->cls[k];
    if (lc.head != nullptr && !pushBatch(k, lc.head, lc.count)) freeChain(lc.head);
  }
  delete tc;
}

ThreadSlot& cacheSlot() {
  static ThreadSlot* const slot = new ThreadSlot(&flushAndFree);
  return *slot;
}

// This thread's cache, or nullptr while the thread is ending.
ThreadCache* threadCache() {
  ThreadSlot& slot = cacheSlot();
  if (void* p = slot.Get()) [[likely]]
    return static_cast<ThreadCache*>(p);
  auto* tc = new ThreadCache{};
  if (!slot.Set(tc)) {
    delete tc;
    return nullptr;
  }
  return tc;
}

uint8_t* take(int k) {
  ThreadCache* tc = threadLimit(k) == 0 ? nullptr : threadCache();
  if (tc == nullptr) return takeOneShared(k);
  LocalClass& lc = tc->cls[k];
  if (lc.head == nullptr) {
    uint32_t count = 0;
    FreeNode* b = popBatch(k, &count);
    if (b == nullptr) return nullptr;
    lc.head = b;
    lc.count = count;
  }
  FreeNode* n = lc.head;
  lc.head = n->next;
  lc.count -= 1;
  return reinterpret_cast<uint8_t*>(n);
}

void keep(int k, uint8_t* p) {
  const uint32_t limit = threadLimit(k);
  ThreadCache* tc = limit == 0 ? nullptr : threadCache();
  if (tc == nullptr) {
    giveOneShared(k, p);
    return;
  }
  LocalClass& lc = tc->cls[k];
  if (lc.count >= limit) {
    // Full: hand half of the cache to the shared list as one batch. The batch is taken
    // from the head so that only the batch itself is walked.
    const uint32_t batch = batchSize(k);
    FreeNode* first = lc.head;
    FreeNode* last = first;
    for (uint32_t i = 1; i < batch; ++i) last = last->next;
    lc.head = last->next;
    lc.count -= batch;
    last->next = nullptr;
    if (!pushBatch(k, first, batch)) freeChain(first);
  }
  lc.head = new (p) FreeNode{lc.head, nullptr, 0};
  lc.count += 1;
}

}  // namespace

Bytes GetBytes(int64_t n) noexcept {
  if (n <= 0) return Bytes();
  const auto size = static_cast<size_t>(n);
  if (n > kMaxPooledSize) return Bytes(allocate(size), size, size);
  const int k = ClassOf(size);
  const size_t cap = size_t{1} << k;
  uint8_t* p = take(k);
  if (p == nullptr) p = allocate(cap);
  return Bytes(p, size, cap);
}

Bytes NewBytes(size_t n) noexcept {
  if (n == 0) return Bytes();
  return Bytes(allocate(n), n, n);
}

Bytes Bytes::CopyOf(std::span<const uint8_t> src) noexcept {
  Bytes b = GetBytes(static_cast<int64_t>(src.size()));
  if (!src.empty()) std::memcpy(b.data(), src.data(), src.size());
  return b;
}

void Bytes::giveBack(uint8_t* data, size_t cap) noexcept {
  if (cap == 0) return;
  const int k = ClassOf(cap);
  if (k >= kClasses || (uint64_t{1} << k) != cap) {
    deallocate(data);
    return;
  }
  keep(k, data);
}

void Bytes::resizeBeyondCapacity(size_t n) const noexcept {
  std::fprintf(stderr, "pool: Resize(%zu) beyond capacity %zu\n", n, cap_);
  std::abort();
}

Counters ReadCounters() noexcept {
  return Counters{g_allocated.load(std::memory_order_relaxed),
                  g_freed.load(std::memory_order_relaxed)};
}

uint32_t ThreadCacheLimit(int k) noexcept { return threadLimit(k); }
uint32_t SharedListLimit(int k) noexcept { return sharedLimit(k); }

}  // namespace veyra::pool
