#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "shared/pool/thread_slot.h"

namespace veyra::pool {

// Fiber-local storage: Windows calls the slot's callback with the stored value when the
// thread ends, independently of the C++ runtime's thread-local machinery.
ThreadSlot::ThreadSlot(ExitFn on_exit) : on_exit_(on_exit) {
  index_ = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(on_exit));
  if (index_ == FLS_OUT_OF_INDEXES) {
    std::fputs("pool: no fiber-local storage slot\n", stderr);
    std::abort();
  }
}

void* ThreadSlot::Get() const { return FlsGetValue(index_); }

bool ThreadSlot::Set(void* value) { return FlsSetValue(index_, value) != 0; }

}  // namespace veyra::pool
