// The test-only control interface of our stand-in wintun.dll (see standin.cpp): what a
// test uses to play the driver's side. The stand-in is built by this project for tests and
// for builds that hold no official library; the real library has none of these exports.
//
// Each entry is looked up by name in a loaded stand-in module (BindControl). Adapters are
// named by their LUID as one 64-bit value, as the binding reports it.
//
// Windows only. The functions may be called from any thread.
#pragma once

#include <windows.h>

#include <optional>

namespace veyra::adapter::wintun::standin {

struct Control {
  // Queues a packet on the adapter's receive ring (as if the system had sent it into the
  // adapter) and signals the read event. ERROR_NOT_FOUND without a session,
  // ERROR_BUFFER_OVERFLOW when the ring is full.
  DWORD(WINAPI* InjectPacket)(ULONG64 luid, const BYTE* packet, DWORD size) = nullptr;
  // Takes the oldest packet the binding sent. ERROR_NO_MORE_ITEMS when none is waiting,
  // ERROR_INSUFFICIENT_BUFFER (packet kept, *size set) when capacity is too small.
  DWORD(WINAPI* TakeSentPacket)(ULONG64 luid, BYTE* buf, DWORD capacity, DWORD* size) = nullptr;
  // The next call of the named export fails with this last-error code (0 clears).
  VOID(WINAPI* FailNextCall)(const char* function, DWORD last_error) = nullptr;
  // Calls of the named export since the library was loaded.
  DWORD(WINAPI* CallCount)(const char* function) = nullptr;
  // Adapters that exist now (created and not yet closed).
  DWORD(WINAPI* AdapterCount)() = nullptr;
  // Calls made with a handle that was never issued or already ended, and sessions ended
  // while another thread was inside one of their ring calls.
  DWORD(WINAPI* MisuseCount)() = nullptr;
  // What the adapter was created with. guid_requested: whether a GUID was asked for (the
  // GUID returned is the adapter's either way). ERROR_NOT_FOUND for an unknown LUID.
  DWORD(WINAPI* DescribeAdapter)
  (ULONG64 luid, WCHAR* name, DWORD name_chars, WCHAR* type, DWORD type_chars, ::GUID* guid,
   BOOL* guid_requested) = nullptr;
  // Makes an adapter as a run that crashed leaves it: it exists (with the GUID given, or
  // none), no handle of this process owns it, and closing a handle opened on it removes
  // it. Its LUID; 0 for an empty or too long name or type.
  ULONG64(WINAPI* LeaveAdapter)(const WCHAR* name, const WCHAR* type, const ::GUID* guid) = nullptr;
};

// The control entries of a loaded stand-in; nullopt when the module is not our stand-in.
inline std::optional<Control> BindControl(HMODULE module) {
  Control c;
  auto bind = [module](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    return slot != nullptr;
  };
  if (module == nullptr || !bind(c.InjectPacket, "VeyraStandinInjectPacket") ||
      !bind(c.TakeSentPacket, "VeyraStandinTakeSentPacket") ||
      !bind(c.FailNextCall, "VeyraStandinFailNextCall") ||
      !bind(c.CallCount, "VeyraStandinCallCount") ||
      !bind(c.AdapterCount, "VeyraStandinAdapterCount") ||
      !bind(c.MisuseCount, "VeyraStandinMisuseCount") ||
      !bind(c.DescribeAdapter, "VeyraStandinDescribeAdapter") ||
      !bind(c.LeaveAdapter, "VeyraStandinLeaveAdapter")) {
    return std::nullopt;
  }
  return c;
}

}  // namespace veyra::adapter::wintun::standin
