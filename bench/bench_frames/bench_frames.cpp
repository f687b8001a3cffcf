// Frame codec and byte pool benchmarks.
//
// Every allocation of the process is counted (operator new/delete and the C allocator,
// which zstd uses), so the last line can say how many allocations a warm uncompressed
// frame costs end to end (WriteTo + ReadFrom + Release). The same run times our
// per-packet compression + decompression (EncodeZSTD + DecodeZSTD: pooled contexts,
// checksum, bounded decode, pooled output) against plain ZSTD_compress2 +
// ZSTD_decompressDCtx with the same frame settings (level 1, content size, checksum, no
// dictionary ID) on the same inputs: the ratio is what the pooling and the bounds cost,
// not a difference in the work zstd does.
//
// Last line: allocs_per_uncompressed_frame=<n> zstd_cost_ratio=<r>
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "bench/run_benchmarks.h"
#include "shared/pool/pool.h"
#include "shared/pool/zstd.h"
#include "shared/protocol/codec.h"
#include "tests/support/bytes.h"

// ---- counting allocator ----------------------------------------------------------

namespace {
std::atomic<uint64_t> g_allocs{0};
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {
void* countedNew(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* countedAlignedNew(size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_memalign(static_cast<size_t>(a), n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return __libc_malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return __libc_malloc(n ? n : 1); }
void* operator new(size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace {

using veyra::Result;
using veyra::protocol::Packet;
using veyra::protocol::PacketType;
namespace pool = veyra::pool;

// ---- inputs and streams ----------------------------------------------------------

using veyra::testing::RandomBytes;

// Looks like a game packet: IP/UDP headers and a payload with repeated structure.
std::vector<uint8_t> compressibleBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = (i % 48) < 32 ? static_cast<uint8_t>("entity:pos:vel:hp:mana:state:00"[i % 31])
                         : static_cast<uint8_t>(rng() % 4);
  }
  return v;
}

// Writes land in a fixed buffer and are read back from it: no allocation per frame.
class LoopStream : public veyra::ByteStream {
 public:
  LoopStream() : buf_(1 << 16) {}
  Result<size_t> Write(std::span<const uint8_t> b) override {
    std::memcpy(buf_.data() + end_, b.data(), b.size());
    end_ += b.size();
    return b.size();
  }
  Result<size_t> Read(std::span<uint8_t> b) override {
    if (pos_ == end_) return veyra::Fail(veyra::ErrEOF());
    const size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == end_) pos_ = end_ = 0;
    return n;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

bool roundTrip(LoopStream& s, const Packet& out, Packet& in) {
  if (!out.WriteTo(s)) return false;
  const bool ok = in.ReadFrom(s).has_value();
  in.Release();
  return ok;
}

// ---- benchmarks --------------------------------------------------------------------

void BM_Frame(benchmark::State& state, size_t size, bool compressible) {
  const std::vector<uint8_t> payload =
      compressible ? compressibleBytes(size, 1) : RandomBytes(size, 1);
  const Packet out(PacketType::TunnelData, pool::Bytes::CopyOf(payload));
  Packet in;
  LoopStream s;
  for (auto _ : state) {
    if (!roundTrip(s, out, in)) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_Frame, 100_random, 100, false);
BENCHMARK_CAPTURE(BM_Frame, 100_compressible, 100, true);
BENCHMARK_CAPTURE(BM_Frame, 1350_random, 1350, false);
BENCHMARK_CAPTURE(BM_Frame, 1350_compressible, 1350, true);

void BM_PoolGetPut(benchmark::State& state) {
  for (auto _ : state) {
    pool::Bytes a = pool::GetBytes(1354);
    pool::Bytes b = pool::GetBytes(100);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_PoolGetPut)->Threads(1)->Threads(2);

// Bursts larger than a thread's cache: the surplus travels through the shared list of
// the class in batches.
void BM_PoolBurst(benchmark::State& state) {
  std::vector<pool::Bytes> held(256);
  for (auto _ : state) {
    for (auto& b : held) b = pool::GetBytes(1354);
    for (auto& b : held) b.Release();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * held.size()));
}
BENCHMARK(BM_PoolBurst)->Threads(1)->Threads(2);

// Reference: a plain malloc/free pair of the same size.
void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(2048);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(2);

struct ZstdInputs {
  std::vector<std::vector<uint8_t>> payloads;
  ZstdInputs() {
    for (uint32_t i = 0; i < 8; ++i) payloads.push_back(compressibleBytes(i % 2 ? 1350 : 600, i));
  }
};
const ZstdInputs& zstdInputs() {
  static const ZstdInputs inputs;
  return inputs;
}

// Ours: what a frame pays per compressed packet.
size_t oursOnce(const std::vector<uint8_t>& p) {
  pool::Bytes packed = pool::EncodeZSTD(p, pool::GetBytes(0));
  Result<pool::Bytes> plain = pool::DecodeZSTD(packed.Span());
  return plain ? plain->size() : 0;
}

struct RawCodec {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::vector<uint8_t> packed = std::vector<uint8_t>(ZSTD_compressBound(1 << 16));
  std::vector<uint8_t> plain = std::vector<uint8_t>(1 << 16);
  RawCodec() {
    // The frame our codec writes: its checksum is computed here and verified there too.
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
  }
  ~RawCodec() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
  size_t once(const std::vector<uint8_t>& p) {
    const size_t n = ZSTD_compress2(c, packed.data(), packed.size(), p.data(), p.size());
    return ZSTD_decompressDCtx(d, plain.data(), plain.size(), packed.data(), n);
  }
};

void BM_ZstdOurs(benchmark::State& state) {
  const auto& in = zstdInputs().payloads;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(oursOnce(in[i++ % in.size()]));
}
BENCHMARK(BM_ZstdOurs);

void BM_ZstdRaw(benchmark::State& state) {
  const auto& in = zstdInputs().payloads;
  RawCodec raw;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(raw.once(in[i++ % in.size()]));
}
BENCHMARK(BM_ZstdRaw);

// ---- summary figures -------------------------------------------------------------------

double allocsPerUncompressedFrame() {
  LoopStream s;
  Packet in;
  const Packet small(PacketType::TunnelData, pool::Bytes::CopyOf(RandomBytes(100, 7)));
  const Packet large(PacketType::TunnelData, pool::Bytes::CopyOf(RandomBytes(1350, 8)));
  const Packet ping(PacketType::Ping, pool::Bytes::CopyOf(RandomBytes(8, 9)));
  const Packet* frames[] = {&small, &large, &ping};
  for (int i = 0; i < 1000; ++i) roundTrip(s, *frames[i % 3], in);  // warm
  constexpr int kFrames = 30000;
  const uint64_t before = g_allocs.load();
  for (int i = 0; i < kFrames; ++i) roundTrip(s, *frames[i % 3], in);
  return static_cast<double>(g_allocs.load() - before) / kFrames;
}

// This thread's CPU time: a shared, loaded machine preempts us, and wall time would
// charge that to whichever side happened to be running.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Alternating rounds of both sides; the best round of each counts (the fastest round
// is the one least disturbed by cache and frequency effects of other work).
double zstdCostRatio() {
  const auto& in = zstdInputs().payloads;
  RawCodec raw;
  constexpr int kRounds = 15;
  constexpr int kPerRound = 2000;
  double best_ours = 1e30, best_raw = 1e30;
  size_t sink = 0;
  for (int r = 0; r < kRounds; ++r) {
    const double t0 = threadSeconds();
    for (int i = 0; i < kPerRound; ++i) sink += oursOnce(in[i % in.size()]);
    const double t1 = threadSeconds();
    for (int i = 0; i < kPerRound; ++i) sink += raw.once(in[i % in.size()]);
    const double t2 = threadSeconds();
    best_ours = std::min(best_ours, t1 - t0);
    best_raw = std::min(best_raw, t2 - t1);
  }
  benchmark::DoNotOptimize(sink);
  return best_ours / best_raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (!veyra::bench::RunRegisteredBenchmarks(argc, argv)) return 1;
  const double allocs = allocsPerUncompressedFrame();
  const double ratio = zstdCostRatio();
  std::fflush(stdout);
  std::printf("allocs_per_uncompressed_frame=%g zstd_cost_ratio=%.3f\n", allocs, ratio);
  return 0;
}
