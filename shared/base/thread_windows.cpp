/*
 * Gives a boot-relative clock and names threads for debuggers, calling SetThreadDescription only
 * when kernel32 exports it.
 */
#include <windows.h>

#include <string>

#include "shared/base/thread.h"

namespace veyra {

// Milliseconds since boot scaled to nanoseconds, so its steps stay as coarse as the tick count.
int64_t BootTimeNanos() { return static_cast<int64_t>(GetTickCount64()) * 1'000'000; }

void SetThreadDescriptionByName(HANDLE thread, const std::wstring& name) {
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Resolved once, thread-safely, on the first call; null where the system lacks the function, and
  // naming then does nothing.
  static const Fn fn = [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    return k32 ? reinterpret_cast<Fn>(
                     reinterpret_cast<void*>(GetProcAddress(k32, "SetThreadDescription")))
               : nullptr;
  }();
  if (fn != nullptr) fn(thread, name.c_str());
}

void SetThreadName(std::string_view name) {
  SetThreadDescriptionByName(GetCurrentThread(), std::wstring(name.begin(), name.end()));
}

}  // namespace veyra
