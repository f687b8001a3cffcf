// Arithmetic in GF(2^8) with the reducing polynomial x^8+x^4+x^3+x^2+1 (0x11D) and
// generator 2, the field of the error-correction code, and the few matrix operations the
// code needs. Internal to veyra_fec; exposed for its tests.
//
// Thread safety: the tables are built once on first use and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veyra::fec::gf {

inline constexpr unsigned kPolynomial = 0x11D;

struct Tables {
  uint8_t exp[512];       // exp[i] = 2^i, doubled so that exp[log a + log b] needs no modulo
  uint8_t log[256];       // log[0] unused
  uint8_t mul[256][256];  // full product table for the scalar path
};
const Tables& T();

inline uint8_t Mul(uint8_t a, uint8_t b) { return T().mul[a][b]; }
// Multiplicative inverse; Inv(0) is 0 (there is none).
uint8_t Inv(uint8_t a);
// a^n with 0^0 = 1 and 0^n = 0 for n > 0.
uint8_t Pow(uint8_t a, unsigned n);

// out (n x n) = inverse of m (n x n); m is clobbered. False when m is singular.
bool Invert(uint8_t* m, uint8_t* out, int n);
// out (r x c) = a (r x k) * b (k x c).
void MatMul(const uint8_t* a, const uint8_t* b, uint8_t* out, int r, int k, int c);

}  // namespace veyra::fec::gf
