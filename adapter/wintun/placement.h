// The steps of ensureDLL, open to tests: where the held library goes, its digest, and
// the placement and loading in the form that leaves no gap between check and load.
//
// The program runs elevated and the folder is the user's own, so any program of the user
// may write there. The file is therefore held open with a share mode that lets nobody
// write, rename or delete it from before its digest is taken until LoadLibrary has mapped
// it: what was checked is what is loaded. A file written by us (through a temporary file
// renamed onto the final name) is checked the same way before it is loaded.
//
// Windows only. Thread safety: PlaceAndLoad may run on several threads, but two runs for
// one folder at the same time may make each other fail (each replaces the file).
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "adapter/wintun/functions.h"
#include "shared/base/error.h"

namespace veyra::adapter::wintun {

// The library as this build holds it (official or our stand-in).
std::span<const uint8_t> HeldLibrary();

// <local_app_data>\corvel\driver\wintun.dll
std::wstring PlacementPath(const std::wstring& local_app_data);

// SHA-256 as 64 lower-case hexadecimal digits (BCrypt).
Result<std::string> SHA256Hex(std::span<const uint8_t> bytes);

// Places held under local_app_data (the file is left alone when its digest equals
// held's, else deleted and written again) and loads it while it is held open.
// before_load, when given, runs between the check and LoadLibrary (tests play another
// program there that tries to swap the file). Errors: "failed to create dir: <cause>",
// "failed to write dll: <cause>", the load error.
Result<HMODULE> PlaceAndLoad(std::span<const uint8_t> held, const std::wstring& local_app_data,
                             const std::function<void(const std::wstring& path)>& before_load = {});

// The library ensureDLL loaded and its function table; null before it succeeded.
HMODULE LoadedLibrary();
const WintunFunctions* LoadedFunctions();

}  // namespace veyra::adapter::wintun
