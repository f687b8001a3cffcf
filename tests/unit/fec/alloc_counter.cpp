/*
 * Replaces every global new, scalar or array, throwing or nothrow, with Allocate, which bumps a
 * thread_local counter and then calls malloc; every delete goes to free. ThreadAllocations reads
 * only the calling thread's count.
 */
#include "tests/unit/fec/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace veyra::fec::testing {
namespace {
thread_local uint64_t allocations = 0;
}  // namespace

uint64_t ThreadAllocations() { return allocations; }

void* Allocate(std::size_t n) {
  allocations++;
  // malloc(0) may return null, which would read as failure; asking for one byte keeps a zero-size
  // new successful.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace veyra::fec::testing

void* operator new(std::size_t n) { return veyra::fec::testing::Allocate(n); }
void* operator new[](std::size_t n) { return veyra::fec::testing::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return veyra::fec::testing::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return veyra::fec::testing::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
