#include "shared/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace veyra::pool {
namespace {

uint64_t allocatedSoFar() { return ReadCounters().allocated; }
uint64_t freedSoFar() { return ReadCounters().freed; }

TEST(Pool, CapacityIsTheClassSize) {
  struct Case {
    int64_t n;
    size_t cap;
  };
  const Case cases[] = {
      {1, 1},       {2, 2},       {3, 4},       {4, 4},       {5, 8},
      {1350, 2048}, {1354, 2048}, {2048, 2048}, {2049, 4096}, {65536, 65536},
  };
  for (const Case& c : cases) {
    Bytes b = GetBytes(c.n);
    EXPECT_EQ(b.size(), static_cast<size_t>(c.n)) << c.n;
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
    ASSERT_NE(b.data(), nullptr);
    std::memset(b.data(), 0xAB, b.size());  // the whole length is usable
  }
}

TEST(Pool, LargestPooledRequestAndBypass) {
  Bytes at_limit = GetBytes(kMaxPooledSize);
  EXPECT_EQ(at_limit.size(), 104'857'600u);
  EXPECT_EQ(at_limit.capacity(), size_t{1} << 27) << "served from class 27";
  at_limit.Release();

  Bytes above = GetBytes(kMaxPooledSize + 1);
  EXPECT_EQ(above.size(), 104'857'601u);
  EXPECT_EQ(above.capacity(), 104'857'601u) << "a new buffer of exactly the size asked";
  const uint64_t freed = freedSoFar();
  above.Release();
  EXPECT_EQ(freedSoFar(), freed + 1) << "fits no class, so it is freed";
}

TEST(Pool, ZeroAndNegativeRequestsAreEmpty) {
  for (int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    const uint64_t before = allocatedSoFar();
    Bytes b = GetBytes(n);
    EXPECT_EQ(b.data(), nullptr) << n;
    EXPECT_EQ(b.size(), 0u) << n;
    EXPECT_EQ(b.capacity(), 0u) << n;
    EXPECT_EQ(allocatedSoFar(), before) << n;
  }
}

TEST(Pool, ClassOfIsTheSignificantBitsOfNMinusOne) {
  EXPECT_EQ(ClassOf(1), 0);
  EXPECT_EQ(ClassOf(2), 1);
  EXPECT_EQ(ClassOf(3), 2);
  EXPECT_EQ(ClassOf(1350), 11);
  EXPECT_EQ(ClassOf(uint64_t{1} << 31), 31);
  EXPECT_EQ(ClassOf((uint64_t{1} << 31) + 1), 32);
}

TEST(Pool, PutBytesKeepsOnlyClassSizedBuffers) {
  {  // capacity 1350 fits no class: dropped
    Bytes odd = NewBytes(1350);
    EXPECT_EQ(odd.capacity(), 1350u);
    const uint64_t freed = freedSoFar();
    PutBytes(std::move(odd));
    EXPECT_EQ(freedSoFar(), freed + 1);
    EXPECT_EQ(odd.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  }
  {  // capacity 2048 is class 11: kept, and the next request of that class gets it back
    Bytes exact = NewBytes(2048);
    const uint8_t* p = exact.data();
    const uint64_t freed = freedSoFar();
    PutBytes(std::move(exact));
    EXPECT_EQ(freedSoFar(), freed);
    const uint64_t allocated = allocatedSoFar();
    Bytes again = GetBytes(1354);
    EXPECT_EQ(again.data(), p);
    EXPECT_EQ(again.capacity(), 2048u);
    EXPECT_EQ(allocatedSoFar(), allocated);
  }
  {  // capacity 0: nothing happens
    const Counters before = ReadCounters();
    PutBytes(Bytes());
    EXPECT_EQ(ReadCounters().allocated, before.allocated);
    EXPECT_EQ(ReadCounters().freed, before.freed);
  }
}

TEST(Pool, ReusedBufferKeepsEarlierContents) {
  Bytes first = GetBytes(300);
  std::memset(first.data(), 0x5A, first.size());
  const uint8_t* p = first.data();
  first.Release();
  Bytes second = GetBytes(400);  // same class (512)
  ASSERT_EQ(second.data(), p);
  EXPECT_EQ(second.size(), 400u);
  // Not cleared (the pool keeps its list links in the first bytes of idle buffers, so
  // only the rest survives): callers overwrite what they use.
  EXPECT_EQ(second[100], 0x5A);
  EXPECT_EQ(second[299], 0x5A);
}

TEST(Pool, OwnershipMovesAndReleaseIsIdempotent) {
  Bytes a = GetBytes(100);
  const uint8_t* p = a.data();
  Bytes b = std::move(a);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.capacity(), 0u);   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.data(), p);

  Bytes c = GetBytes(100);
  c = std::move(b);  // c's own buffer goes back; it now holds p
  EXPECT_EQ(c.data(), p);

  c.Release();
  c.Release();
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_TRUE(c.empty());

  Bytes d = GetBytes(10);
  d.Resize(d.capacity());
  EXPECT_EQ(d.size(), 16u);
  d.Resize(0);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.capacity(), 16u);

  const uint8_t src[] = {1, 2, 3};
  const Bytes copy = Bytes::CopyOf(src);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[2], 3);
  EXPECT_EQ(copy.capacity(), 4u);
}

TEST(Pool, WarmTrafficDoesNotAllocate) {
  const int64_t sizes[] = {4, 8, 100, 1354, 1414, 3216};
  auto round = [&] {
    for (int i = 0; i < 2000; ++i) {
      Bytes a = GetBytes(sizes[i % 6]);
      Bytes b = GetBytes(sizes[(i + 1) % 6]);
      a[0] = 1;
      b[0] = 2;
    }
  };
  round();
  const uint64_t before = allocatedSoFar();
  round();
  EXPECT_EQ(allocatedSoFar(), before);
}

TEST(Pool, BuffersHandedOverInBatchesComeBackWithoutAllocating) {
  // More buffers than a thread keeps: the surplus goes to the shared list in batches
  // and is taken back from it.
  constexpr int kMany = 500;
  auto grab = [] {
    std::vector<Bytes> held;
    for (int i = 0; i < kMany; ++i) held.push_back(GetBytes(3000));
    return held;
  };
  grab();  // warm: all of them are now idle in the pool
  const uint64_t before = allocatedSoFar();
  std::vector<Bytes> again = grab();
  EXPECT_EQ(allocatedSoFar(), before);
  for (size_t i = 0; i < again.size(); ++i) {
    for (size_t j = 0; j < i; j += 97) ASSERT_NE(again[i].data(), again[j].data());
  }
}

TEST(Pool, IdleBuffersAreBounded) {
  const int k = ClassOf(5000);
  const size_t kept_at_most = ThreadCacheLimit(k) + SharedListLimit(k);
  const size_t n = kept_at_most + 300;
  std::vector<Bytes> held;
  held.reserve(n);
  for (size_t i = 0; i < n; ++i) held.push_back(GetBytes(5000));
  const uint64_t freed = freedSoFar();
  held.clear();
  EXPECT_GE(freedSoFar() - freed, n - kept_at_most);
  EXPECT_EQ(SharedListLimit(27), 0u) << "no 128 MiB buffer is kept idle";
}

TEST(Pool, EndedThreadHandsItsCacheBack) {
  // 16 KiB buffers: a class no other test here uses, so the main thread holds none.
  constexpr int64_t kSize = 16 * 1024;
  const int n = static_cast<int>(ThreadCacheLimit(ClassOf(kSize)));
  ASSERT_GT(n, 0);
  std::thread worker([&] {
    std::vector<Bytes> held;
    for (int i = 0; i < n; ++i) held.push_back(GetBytes(kSize));
  });
  worker.join();
  const uint64_t before = allocatedSoFar();
  std::vector<Bytes> here;
  for (int i = 0; i < n; ++i) here.push_back(GetBytes(kSize));
  EXPECT_EQ(allocatedSoFar(), before);
}

// Two threads: a producer fills buffers with a stamp and hands them to a consumer,
// which checks them and gives them back; both also take and give back on their own.
// A buffer handed to two holders at once would show up as a broken stamp (and as a
// race under TSan).
TEST(Pool, TwoThreadsShareThePool) {
  constexpr int kItems = 20000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool done = false;
  std::atomic<int> bad{0};

  auto stamp = [](Bytes& b, uint32_t v) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) std::memcpy(b.data() + i, &v, 4);
  };
  auto check = [](const Bytes& b, uint32_t v) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t got;
      std::memcpy(&got, b.data() + i, 4);
      if (got != v) return false;
    }
    return true;
  };

  std::thread consumer([&] {
    for (;;) {
      Bytes b;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) return;
        b = std::move(queue.front());
        queue.pop_front();
      }
      uint32_t v;
      std::memcpy(&v, b.data(), 4);
      if (!check(b, v)) bad.fetch_add(1);
      Bytes own = GetBytes(static_cast<int64_t>(b.size()));
      stamp(own, ~v);
      if (!check(own, ~v)) bad.fetch_add(1);
    }
  });

  for (int i = 0; i < kItems; ++i) {
    Bytes b = GetBytes(64 + (i * 37) % 2000);
    stamp(b, static_cast<uint32_t>(i) * 2654435761u);
    Bytes own = GetBytes(100);
    stamp(own, 7);
    if (!check(own, 7)) bad.fetch_add(1);
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(b));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace veyra::pool
