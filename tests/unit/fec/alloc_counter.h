// Counts heap allocations made by the calling thread (operator new is replaced in
// alloc_counter.cpp for the whole test binary), so tests can hold the packet path to
// "no allocation in steady state".
#pragma once

#include <cstdint>

namespace veyra::fec::testing {

uint64_t ThreadAllocations();

template <typename F>
uint64_t AllocationsDuring(F&& f) {
  const uint64_t before = ThreadAllocations();
  f();
  return ThreadAllocations() - before;
}

}  // namespace veyra::fec::testing
