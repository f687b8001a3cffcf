// The vector paths are compiled for their instruction set function by function (target
// attributes), so the library needs no global -mavx2 and runs on any x86-64; the
// processor check decides which one is called.
#include "shared/kcp/fec/kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "shared/kcp/fec/gf.h"

namespace veyra::fec::kernel {
namespace {

// Rows computed per pass over the inputs: enough to reuse each loaded input for every
// parity row of the usual group, few enough that the accumulators stay in registers.
constexpr int kRowsPerPass = 4;

// Fallback for any processor and for the bytes the vector passes leave: for each output row it
// XORs coefficient times input over all inputs, using the full product table, one byte at a time
// from `from` to `len`.
void ScalarRows(const uint8_t* tables, int n_in, const uint8_t* const* in, int n_out,
                uint8_t* const* out, size_t from, size_t len) {
  const gf::Tables& t = gf::T();
  for (int r = 0; r < n_out; r++) {
    uint8_t* dst = out[r];
    // With no inputs the dot product is empty, so the row range becomes zero.
    if (n_in == 0) {
      std::fill(dst + from, dst + len, uint8_t{0});
      continue;
    }
    for (int i = 0; i < n_in; i++) {
      // Entry 1 of the low-nibble table is the coefficient itself.
      const uint8_t* mul = t.mul[tables[(static_cast<size_t>(r) * n_in + i) * kTableSize + 1]];
      const uint8_t* src = in[i];
      // The first input overwrites the range, so the output needs no clearing beforehand.
      if (i == 0) {
        for (size_t j = from; j < len; j++) dst[j] = mul[src[j]];
      } else {
        for (size_t j = from; j < len; j++) dst[j] ^= mul[src[j]];
      }
    }
  }
}

// Multiplies by splitting each byte into nibbles: c*d equals c*lo XOR c*(hi<<4) because
// multiplication distributes over XOR, and pshufb looks up 16 bytes at once in the two 16-entry
// tables. All R rows share each loaded input vector.
template <int R>
__attribute__((target("ssse3"))) size_t Ssse3Pass(const uint8_t* tables, int n_in,
                                                  const uint8_t* const* in, uint8_t* const* out,
                                                  size_t pos, size_t len) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (; pos + 16 <= len; pos += 16) {
    __m128i acc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) acc[r] = _mm_setzero_si128();
    for (int i = 0; i < n_in; i++) {
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i] + pos));
      const __m128i lo = _mm_and_si128(d, mask);
      // The shift works on 64-bit lanes, so each byte's upper bits pick up the next byte's low
      // nibble; the mask keeps only the byte's own high nibble.
      const __m128i hi = _mm_and_si128(_mm_srli_epi64(d, 4), mask);
#pragma GCC unroll 4
      for (int r = 0; r < R; r++) {
        // Tables lie row-major by (row, input), one block each: the block's first 16 bytes are
        // products with the low nibble, the next 16 with the high nibble.
        const uint8_t* t = tables + (static_cast<size_t>(r) * n_in + i) * kTableSize;
        const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
        const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16));
        acc[r] = _mm_xor_si128(acc[r],
                               _mm_xor_si128(_mm_shuffle_epi8(tlo, lo), _mm_shuffle_epi8(thi, hi)));
      }
    }
#pragma GCC unroll 4
    // Stores replace the output rather than add to it, so earlier contents of out do not matter.
    for (int r = 0; r < R; r++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + pos), acc[r]);
  }
  // Fewer than 16 bytes remain from here; the caller finishes them.
  return pos;
}

// 64 bytes per step: each table pair, once loaded, serves two input vectors.
template <int R>
__attribute__((target("avx2"))) size_t Avx2Pass(const uint8_t* tables, int n_in,
                                                const uint8_t* const* in, uint8_t* const* out,
                                                size_t pos, size_t len) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (; pos + 64 <= len; pos += 64) {
    __m256i acc0[R], acc1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) acc0[r] = acc1[r] = _mm256_setzero_si256();
    for (int i = 0; i < n_in; i++) {
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + pos));
      const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + pos + 32));
      const __m256i lo0 = _mm256_and_si256(d0, mask);
      const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi64(d0, 4), mask);
      const __m256i lo1 = _mm256_and_si256(d1, mask);
      const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi64(d1, 4), mask);
#pragma GCC unroll 4
      for (int r = 0; r < R; r++) {
        const uint8_t* t = tables + (static_cast<size_t>(r) * n_in + i) * kTableSize;
        // vpshufb looks up within each 128-bit half separately, so the 16-entry table is copied
        // into both halves.
        const __m256i tlo =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        const __m256i thi =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
        acc0[r] = _mm256_xor_si256(acc0[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo0),
                                                             _mm256_shuffle_epi8(thi, hi0)));
        acc1[r] = _mm256_xor_si256(acc1[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo1),
                                                             _mm256_shuffle_epi8(thi, hi1)));
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + pos), acc0[r]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + pos + 32), acc1[r]);
    }
  }
  // After the 64-byte loop at most one 32-byte step fits.
  for (; pos + 32 <= len; pos += 32) {
    __m256i acc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) acc[r] = _mm256_setzero_si256();
    for (int i = 0; i < n_in; i++) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + pos));
      const __m256i lo = _mm256_and_si256(d, mask);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(d, 4), mask);
#pragma GCC unroll 4
      for (int r = 0; r < R; r++) {
        const uint8_t* t = tables + (static_cast<size_t>(r) * n_in + i) * kTableSize;
        const __m256i tlo =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        const __m256i thi =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
        acc[r] = _mm256_xor_si256(
            acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo), _mm256_shuffle_epi8(thi, hi)));
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + pos), acc[r]);
    }
  }
  return pos;
}

// Processes whole vectors from `pos` on and returns where it stopped.
using PassFn = size_t (*)(const uint8_t*, int, const uint8_t* const*, uint8_t* const*, size_t,
                          size_t);

// The pass for 1 to kRowsPerPass output rows, by count.
using PassTable = std::array<PassFn, kRowsPerPass>;

// Entry k serves k+1 rows, so each row count gets a pass with its accumulator array unrolled at
// compile time.
constexpr PassTable kSsse3Passes{&Ssse3Pass<1>, &Ssse3Pass<2>, &Ssse3Pass<3>, &Ssse3Pass<4>};
constexpr PassTable kAvx2Passes{&Avx2Pass<1>, &Avx2Pass<2>, &Avx2Pass<3>, &Avx2Pass<4>};

PassFn PassFor(const PassTable& passes, int rows) {
  // Clamped so a count outside 1..kRowsPerPass still indexes the array.
  return passes[static_cast<size_t>(std::clamp(rows, 1, kRowsPerPass) - 1)];
}

bool CpuHas(Isa isa) {
  // Fills in the processor data that __builtin_cpu_supports reads; calling it again is harmless.
  __builtin_cpu_init();
  switch (isa) {
    case Isa::kScalar:
      return true;
    case Isa::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

}  // namespace

bool Supported(Isa isa) {
  // Each check runs once; later calls read the cached answers.
  static const bool ssse3 = CpuHas(Isa::kSsse3);
  static const bool avx2 = CpuHas(Isa::kAvx2);
  switch (isa) {
    case Isa::kScalar:
      return true;
    case Isa::kSsse3:
      return ssse3;
    case Isa::kAvx2:
      return avx2;
  }
  return false;
}

Isa Best() {
  // The widest supported instruction set, chosen once.
  static const Isa best = Supported(Isa::kAvx2)    ? Isa::kAvx2
                          : Supported(Isa::kSsse3) ? Isa::kSsse3
                                                   : Isa::kScalar;
  return best;
}

const char* Name(Isa isa) {
  switch (isa) {
    case Isa::kScalar:
      return "scalar";
    case Isa::kSsse3:
      return "ssse3";
    case Isa::kAvx2:
      return "avx2";
  }
  return "unknown";
}

// Entry x is c*x and entry 16+x is c*(x<<4), the two halves a byte splits into; e.g. for c = 2,
// table[1] = 2 and table[17] = 2*16 = 32. Entry 1 being c is what ScalarRows reads back.
void MakeTable(uint8_t coefficient, uint8_t* table) {
  const uint8_t* mul = gf::T().mul[coefficient];
  for (int x = 0; x < 16; x++) {
    table[x] = mul[x];
    table[16 + x] = mul[x << 4];
  }
}

void MakeTables(const uint8_t* matrix, int rows, int cols, uint8_t* tables) {
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // Entry k of the row-major matrix gets block k, the order the passes index by (row * n_in +
  // input).
  for (size_t k = 0; k < n; k++) MakeTable(matrix[k], tables + k * kTableSize);
}

// out[r] = XOR over i of matrix[r][i] * in[i] for `len` bytes; rows go in groups of kRowsPerPass,
// each group running the vector pass and then the scalar tail.
void DotProduct(Isa isa, const uint8_t* tables, int n_in, const uint8_t* const* in, int n_out,
                uint8_t* const* out, size_t len) {
  // An unsupported request or an empty input list falls back to the scalar path, which zero-fills
  // the rows when there are no inputs.
  if (!Supported(isa) || n_in == 0) isa = Isa::kScalar;
  for (int r0 = 0; r0 < n_out; r0 += kRowsPerPass) {
    // E.g. 6 output rows run as a pass of 4 and one of 2.
    const int rows = std::min(kRowsPerPass, n_out - r0);
    // Skips the tables of the rows already done.
    const uint8_t* t = tables + static_cast<size_t>(r0) * n_in * kTableSize;
    size_t done = 0;
    switch (isa) {
      case Isa::kScalar:
        break;
      case Isa::kSsse3:
        done = PassFor(kSsse3Passes, rows)(t, n_in, in, out + r0, 0, len);
        break;
      case Isa::kAvx2:
        done = PassFor(kAvx2Passes, rows)(t, n_in, in, out + r0, 0, len);
        // Less than 32 bytes are left: one more 16-byte step where it fits.
        done = PassFor(kSsse3Passes, rows)(t, n_in, in, out + r0, done, len);
        break;
    }
    // E.g. len = 1000 with AVX2: the 64-byte loop stops at 960, one 32-byte step reaches 992, a
    // 16-byte step would pass 1000, so the scalar path does bytes 992 to 999.
    if (done < len) ScalarRows(t, n_in, in, rows, out + r0, done, len);
  }
}

}  // namespace veyra::fec::kernel
