// The Wintun library's functions as this binding calls them, one entry per export name,
// filled once by looking each name up in the loaded library (loadWintunFunctions). Every
// entry reports failure through the thread's last-error code; those that hand out a handle
// or a pointer also return null then.
//
// Windows only. Immutable once filled; safe to read from any thread.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <ifdef.h>

namespace veyra::adapter::wintun {

// Opaque handles of the driver library.
using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;

struct WintunFunctions {
  // Creates an adapter: name, tunnel type, requested GUID or null (the driver chooses).
  WintunAdapterHandle(WINAPI* CreateAdapter)(LPCWSTR, LPCWSTR, const ::GUID*) = nullptr;
  // Closes the handle; for an adapter this process created, also removes the adapter.
  void(WINAPI* CloseAdapter)(WintunAdapterHandle) = nullptr;
  // Opens an existing adapter by name; null with the last-error code when there is none.
  WintunAdapterHandle(WINAPI* OpenAdapter)(LPCWSTR) = nullptr;
  BOOL(WINAPI* DeleteDriver)() = nullptr;
  // Opens a packet session with rings of the given capacity in bytes.
  WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle, DWORD) = nullptr;
  void(WINAPI* EndSession)(WintunSessionHandle) = nullptr;
  // Signalled while received packets wait; closed by EndSession.
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle) = nullptr;
  // The next received packet (pointer into the ring, size out), without waiting; null with
  // ERROR_NO_MORE_ITEMS when the ring is empty.
  BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle, DWORD*) = nullptr;
  void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle, const BYTE*) = nullptr;
  // Ring space for one packet to send; null when the ring is full.
  BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle, DWORD) = nullptr;
  void(WINAPI* SendPacket)(WintunSessionHandle, const BYTE*) = nullptr;
  void(WINAPI* GetAdapterLUID)(WintunAdapterHandle, NET_LUID*) = nullptr;
  DWORD(WINAPI* GetRunningDriverVersion)() = nullptr;
};

}  // namespace veyra::adapter::wintun
