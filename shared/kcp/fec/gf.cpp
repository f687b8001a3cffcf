/*
 * Builds the GF(2^8) log, antilog and full product tables once and uses them to solve the small
 * matrices of the erasure code; every product goes through the shared tables.
 */
#include "shared/kcp/fec/gf.h"

#include <cstring>
#include <utility>

namespace veyra::fec::gf {
namespace {

Tables Build() {
  Tables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    // Multiplies by 2; a carry into bit 8 is reduced by the polynomial, e.g. 0x80 becomes 0x100,
    // then 0x100 ^ 0x11D = 0x1D.
    x <<= 1;
    if (x & 0x100) x ^= kPolynomial;
  }
  for (int i = 255; i < 512; i++) t.exp[i] = t.exp[i - 255];
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      t.mul[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
    }
  }
  return t;
}

}  // namespace

const Tables& T() {
  static const Tables tables = Build();
  return tables;
}

uint8_t Inv(uint8_t a) {
  if (a == 0) return 0;
  // a * 2^(255 - log a) = 2^255 = 1; e.g. Inv(1) reads exp[255], which equals exp[0] = 1.
  return T().exp[255 - T().log[a]];
}

uint8_t Pow(uint8_t a, unsigned n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(T().log[a] * n) % 255];
}

// Gauss-Jordan elimination: every row operation on m is repeated on out, which starts as the
// identity and ends as the inverse.
bool Invert(uint8_t* m, uint8_t* out, int n) {
  const size_t un = static_cast<size_t>(n);
  std::memset(out, 0, un * un);
  for (int i = 0; i < n; i++) out[i * un + i] = 1;
  for (int col = 0; col < n; col++) {
    int pivot = col;
    while (pivot < n && m[pivot * un + col] == 0) pivot++;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int k = 0; k < n; k++) {
        std::swap(m[pivot * un + k], m[col * un + k]);
        std::swap(out[pivot * un + k], out[col * un + k]);
      }
    }
    const uint8_t inv = Inv(m[col * un + col]);
    for (int k = 0; k < n; k++) {
      m[col * un + k] = Mul(m[col * un + k], inv);
      out[col * un + k] = Mul(out[col * un + k], inv);
    }
    // Clears the column in every other row; subtraction is XOR in this field.
    for (int row = 0; row < n; row++) {
      const uint8_t f = m[row * un + col];
      if (row == col || f == 0) continue;
      const uint8_t* mul = T().mul[f];
      for (int k = 0; k < n; k++) {
        m[row * un + k] ^= mul[m[col * un + k]];
        out[row * un + k] ^= mul[out[col * un + k]];
      }
    }
  }
  return true;
}

void MatMul(const uint8_t* a, const uint8_t* b, uint8_t* out, int r, int k, int c) {
  for (int i = 0; i < r; i++) {
    for (int j = 0; j < c; j++) {
      uint8_t acc = 0;
      for (int x = 0; x < k; x++) acc ^= Mul(a[i * k + x], b[x * c + j]);
      out[i * c + j] = acc;
    }
  }
}

}  // namespace veyra::fec::gf
