// The byte pool: short-lived byte buffers for the packet path, handed out by
// power-of-two size class and taken back, so that a steady flow of packets reuses
// memory instead of allocating it.
//
// A buffer is a `Bytes`: a move-only owner of (data, length, capacity). Its destructor
// gives the memory back to the pool, so a buffer cannot be given back twice and a moved-
// from or released `Bytes` is simply empty. `Release()` / `PutBytes()` give it back
// early and explicitly.
//
//   Bytes b = GetBytes(n);      // length n, capacity the next power of two >= n
//   b.data(), b.size(), b.Span(), b.Resize(m)   // m <= capacity()
//   PutBytes(std::move(b));     // or b.Release(), or let it go out of scope
//
// Classes: class k holds buffers of capacity exactly 2^k (k = 0..31). Requests above
// kMaxPooledSize bypass the classes and get a buffer of exactly their size. Contents are
// never cleared: a reused buffer holds whatever its last user left in it.
//
// Thread safety: GetBytes and PutBytes may be called from any thread at the same time.
// Each thread keeps a small cache per class (no lock); the caches trade buffers in
// batches with one shared list per class (one short lock per batch). A class keeps a
// bounded number of idle buffers; beyond that, given-back buffers are freed. A `Bytes`
// itself is an ordinary value: one owner at a time, moved between threads freely.
//
// Memory exhaustion while making a buffer ends the process (these functions are
// noexcept); the packet path asks for at most a few KiB.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace veyra::pool {

// Number of size classes; class k holds capacity 2^k.
inline constexpr int kClasses = 32;
// Largest request served from the classes (100 MiB); larger ones bypass them.
inline constexpr int64_t kMaxPooledSize = 104'857'600;

class Bytes {
 public:
  // An empty buffer: no memory, length 0, capacity 0.
  constexpr Bytes() noexcept = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  // Gives back what this held, then takes over other's buffer.
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      cap_ = std::exchange(other.cap_, 0);
    }
    return *this;
  }
  ~Bytes() { Release(); }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t* begin() noexcept { return data_; }
  uint8_t* end() noexcept { return data_ + size_; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t& operator[](size_t i) noexcept { return data_[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return data_[i]; }

  // The bytes in use.
  std::span<uint8_t> Span() noexcept { return {data_, size_}; }
  std::span<const uint8_t> Span() const noexcept { return {data_, size_}; }

  // Sets the length; n must not exceed capacity() (a violation ends the process: it is
  // a programming error, never a consequence of input).
  void Resize(size_t n) noexcept {
    if (n > cap_) [[unlikely]]
      resizeBeyondCapacity(n);
    size_ = n;
  }

  // Gives the buffer back to the pool (or frees it if it fits no class) and leaves this
  // empty. Calling it on an empty buffer does nothing.
  void Release() noexcept {
    if (data_ != nullptr) giveBack(data_, cap_);
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }

  // A pooled buffer holding a copy of src.
  static Bytes CopyOf(std::span<const uint8_t> src) noexcept;

 private:
  friend Bytes GetBytes(int64_t n) noexcept;
  friend Bytes NewBytes(size_t n) noexcept;
  Bytes(uint8_t* data, size_t size, size_t cap) noexcept : data_(data), size_(size), cap_(cap) {}
  static void giveBack(uint8_t* data, size_t cap) noexcept;
  [[noreturn]] void resizeBeyondCapacity(size_t n) const noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A buffer of length n. n <= 0 gives an empty buffer; n above kMaxPooledSize a new
// buffer of exactly n bytes; otherwise a buffer of class k, the smallest with 2^k >= n.
Bytes GetBytes(int64_t n) noexcept;

// Gives b back (same as b.Release()). The pool keeps only buffers whose capacity is a
// class size; others are freed.
inline void PutBytes(Bytes&& b) noexcept { b.Release(); }

// A new buffer of exactly n bytes (length and capacity n), not taken from any class.
// Meant for callers that need an exact capacity; when given back it is kept only if n
// happens to be a class size.
Bytes NewBytes(size_t n) noexcept;

// The class whose capacity is the smallest power of two >= n (n >= 1): the number of
// significant bits of n - 1.
constexpr int ClassOf(uint64_t n) noexcept { return std::bit_width(n - 1); }

// Process-wide tallies of the pool's own allocations and frees (not of reuse). Cheap
// relaxed counters, updated only on the paths that call the allocator; tests and
// benchmarks read them to see whether warm traffic allocates.
struct Counters {
  uint64_t allocated = 0;  // buffers the pool made (class misses and bypass requests)
  uint64_t freed = 0;      // buffers the pool freed (no class fits, or the class is full)
};
Counters ReadCounters() noexcept;

// Idle buffers a thread keeps per class before it hands a batch to the shared list,
// and idle buffers the shared list of a class keeps before it frees given-back ones.
uint32_t ThreadCacheLimit(int k) noexcept;
uint32_t SharedListLimit(int k) noexcept;

}  // namespace veyra::pool
