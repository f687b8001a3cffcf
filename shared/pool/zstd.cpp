#include "shared/pool/zstd.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/pool/thread_slot.h"

#include <fmt/format.h>

namespace veyra::pool {
namespace {

// Making a codec instance with fixed settings cannot fail short of memory exhaustion;
// if it does, carrying on without a codec is impossible.
[[noreturn]] void codecFailure(const char* what, size_t code) {
  std::fprintf(stderr, "zstd: %s: %s\n", what, ZSTD_getErrorName(code));
  std::abort();
}

ZSTD_CCtx* newCompressor() {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) codecFailure("cannot make a compressor", 0);
  const std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_compressionLevel, 1}, {ZSTD_c_contentSizeFlag, 1}, {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_dictIDFlag, 0},       {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [param, value] : settings) {
    const size_t r = ZSTD_CCtx_setParameter(c, param, value);
    if (ZSTD_isError(r)) codecFailure("cannot set up the compressor", r);
  }
  return c;
}
void freeCompressor(ZSTD_CCtx* c) { ZSTD_freeCCtx(c); }

ZSTD_DCtx* newDecompressor() {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) codecFailure("cannot make a decompressor", 0);
  return d;
}
void freeDecompressor(ZSTD_DCtx* d) { ZSTD_freeDCtx(d); }

// A pool of codec instances: each thread keeps the one it used last (no lock on the
// common path); a small shared list under a lock serves threads without one and takes
// those of ended threads. Instances beyond the list's size are freed.
template <typename Ctx, Ctx* (*Make)(), void (*Free)(Ctx*)>
class CodecPool {
 public:
  class Lease {
   public:
    explicit Lease(Ctx* c) : c_(c) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { CodecPool::giveBack(c_); }
    Ctx* get() const { return c_; }

   private:
    Ctx* c_;
  };

  static Lease Take() {
    ThreadSlot& slot = threadSlot();
    if (void* mine = slot.Get()) {
      slot.Set(nullptr);
      return Lease(static_cast<Ctx*>(mine));
    }
    Shared& s = shared();
    {
      std::lock_guard lock(s.mu);
      if (s.count > 0) return Lease(s.idle[--s.count]);
    }
    return Lease(Make());
  }

 private:
  static constexpr size_t kSharedMax = 16;
  struct Shared {
    std::mutex mu;
    Ctx* idle[kSharedMax] = {};
    size_t count = 0;
  };
  // Never destroyed: ended threads may hand instances back during static destruction.
  static Shared& shared() {
    static Shared* const s = new Shared;
    return *s;
  }
  static ThreadSlot& threadSlot() {
    static ThreadSlot* const slot = new ThreadSlot(&giveShared);
    return *slot;
  }
  static void giveShared(void* p) {
    Ctx* c = static_cast<Ctx*>(p);
    Shared& s = shared();
    {
      std::lock_guard lock(s.mu);
      if (s.count < kSharedMax) {
        s.idle[s.count++] = c;
        return;
      }
    }
    Free(c);
  }
  static void giveBack(Ctx* c) {
    ThreadSlot& slot = threadSlot();
    if (slot.Get() == nullptr && slot.Set(c)) return;
    giveShared(c);
  }
};

using Compressors = CodecPool<ZSTD_CCtx, newCompressor, freeCompressor>;
using Decompressors = CodecPool<ZSTD_DCtx, newDecompressor, freeDecompressor>;

Error decodeError(size_t result) {
  return NewError("zstd: {}", ZSTD_getErrorString(ZSTD_getErrorCode(result)));
}
Error decodeError(ZSTD_ErrorCode code) { return NewError("zstd: {}", ZSTD_getErrorString(code)); }

Error tooLarge(size_t max_size) {
  return Error::WrapText(ErrDecodedTooLarge(),
                         fmt::format("zstd: decoded data exceeds {} bytes", max_size));
}

}  // namespace

const Error& ErrDecodedTooLarge() {
  return Sentinel<"zstd: decoded data exceeds the size limit">();
}

std::optional<size_t> CompressInto(std::span<const uint8_t> src, std::span<uint8_t> out) noexcept {
  const Compressors::Lease c = Compressors::Take();
  const size_t r = ZSTD_compress2(c.get(), out.data(), out.size(), src.data(), src.size());
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
    codecFailure("compression failed", r);
  }
  return r;
}

Bytes EncodeZSTD(std::span<const uint8_t> src, Bytes dst) noexcept {
  const size_t used = dst.size();
  const size_t bound = ZSTD_compressBound(src.size());
  if (dst.capacity() - used < bound) {
    Bytes grown = GetBytes(static_cast<int64_t>(used + bound));
    if (used > 0) std::memcpy(grown.data(), dst.data(), used);
    dst = std::move(grown);  // the old buffer goes back to the pool here
  }
  dst.Resize(dst.capacity());
  // The room is at least the bound, so the frame always fits.
  const std::optional<size_t> n = CompressInto(src, dst.Span().subspan(used));
  if (!n) codecFailure("compression failed", 0);
  dst.Resize(used + *n);
  return dst;
}

Result<Bytes> DecodeZSTD(std::span<const uint8_t> src, size_t max_size) noexcept {
  const Decompressors::Lease d = Decompressors::Take();

  // The usual case, one frame that records its size: decode straight into a buffer of
  // exactly that size. The decoder checks the recorded size against what it produces.
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      ZSTD_findFrameCompressedSize(src.data(), src.size()) == src.size()) {
    if (declared > max_size) return Fail(tooLarge(max_size));
    Bytes out = GetBytes(static_cast<int64_t>(declared));
    const size_t r = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), src.data(), src.size());
    if (ZSTD_isError(r)) return Fail(decodeError(r));
    if (r != declared) return Fail(decodeError(ZSTD_error_corruption_detected));
    return out;
  }

  // Anything else (no recorded size, several frames, or damage the decoder will name):
  // decode into a buffer capped at the limit. The one-shot decoder writes straight into
  // it and stops with "destination too small" rather than growing anything.
  Bytes out = GetBytes(static_cast<int64_t>(max_size));
  const size_t r = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), src.data(), src.size());
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return Fail(tooLarge(max_size));
    return Fail(decodeError(r));
  }
  if (r > out.capacity() / 2) {
    out.Resize(r);
    return out;
  }
  // Small result: hand out a right-sized buffer and keep the large one pooled.
  return Bytes::CopyOf(std::span<const uint8_t>(out.data(), r));
}

}  // namespace veyra::pool
