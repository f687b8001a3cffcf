// The multiply-accumulate at the heart of the erasure code: each output row is the XOR of
// the input rows, each multiplied by its own field coefficient. The vector paths split
// every byte into its two nibbles and look both up in 16-entry product tables with one
// byte shuffle each (SSSE3, AVX2); the scalar path uses the full product table. The path
// is chosen at run time from what the processor offers. Internal to veyra_fec; exposed
// for its tests and benchmarks.
//
// Thread safety: stateless apart from the one-time processor check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veyra::fec::kernel {

enum class Isa { kScalar, kSsse3, kAvx2 };

bool Supported(Isa isa);
// The fastest supported path, decided on first use.
Isa Best();
const char* Name(Isa isa);

// Bytes of product tables per coefficient: c*x for x = 0..15, then c*(x<<4) for x = 0..15.
inline constexpr size_t kTableSize = 32;
void MakeTable(uint8_t coefficient, uint8_t* table);
// Tables for a rows x cols coefficient matrix, laid out per (row, col) at
// (row*cols + col) * kTableSize.
void MakeTables(const uint8_t* matrix, int rows, int cols, uint8_t* tables);

// out[r][0..len) = XOR over i < n_in of coef(r, i) * in[i][0..len), for r < n_out, with
// the tables of an n_out x n_in matrix. Outputs are overwritten and must not overlap the
// inputs. An unsupported isa falls back to the scalar path.
void DotProduct(Isa isa, const uint8_t* tables, int n_in, const uint8_t* const* in, int n_out,
                uint8_t* const* out, size_t len);
inline void DotProduct(const uint8_t* tables, int n_in, const uint8_t* const* in, int n_out,
                       uint8_t* const* out, size_t len) {
  DotProduct(Best(), tables, n_in, in, n_out, out, len);
}

}  // namespace veyra::fec::kernel
