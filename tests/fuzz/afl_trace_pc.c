// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls this at the
// start of every basic block of the instrumented C++ code, and it counts the edge from
// the previous block in AFL++'s shared map (the map, the fork server and the persistent
// loop come from AFL++'s runtime). This file itself is C and built without the option,
// so the hook is not instrumented.
//
// AFL++'s own GCC plugin (afl-gcc-fast) is tied to the exact GCC build it was made for
// and refuses the one Debian ships; this hook gives the same kind of feedback.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t prev_block;

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uintptr_t block = (((pc ^ (pc >> 12)) * 0x9E3779B1u) >> 16) & 0xFFFF;
  __afl_area_ptr[(block ^ prev_block) & 0xFFFF]++;
  prev_block = block >> 1;
}
