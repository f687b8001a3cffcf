/*
 * Shows the native Windows message box and describes stack frames for the shared box code.
 * MessageBoxW is not linked in: it is looked up in user32.dll on the first box, and that lookup's
 * result, success or error, is kept for the life of the process. Texts cross the API as UTF-16 and
 * come back as UTF-8. Stack capture returns raw return addresses, which functionStart and
 * frameText resolve one at a time.
 */
#include <windows.h>

#include <cwchar>
#include <vector>

#include <fmt/format.h>

#include "client/box/box.h"
#include "client/box/box_platform.h"
#include "client/box/box_windows.h"

namespace veyra::box::platform {
namespace {

// The first call only measures the UTF-16 length, and the second fills a string of that size; a
// failed conversion yields an empty string.
std::wstring toWide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Uses the same measure-then-fill pattern; len counts wide characters and needs no terminator.
std::string toUtf8(const wchar_t* w, size_t len) {
  if (len == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  }
  return s;
}

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// Bound once, on the first box.
Result<MessageBoxWFn> messageBoxW() {
  // A function-local static is initialised once, even with several threads, so a missing export is
  // reported on every box without another lookup.
  static const Result<MessageBoxWFn> bound = []() -> Result<MessageBoxWFn> {
    Result<void*> p = bindUser32("MessageBoxW");
    if (!p) return std::unexpected(p.error());
    return reinterpret_cast<MessageBoxWFn>(*p);
  }();
  return bound;
}

std::string moduleName(HMODULE m) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  if (n == 0) return "?";
  size_t start = n;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
  return toUtf8(path + start, n - start);
}

}  // namespace

std::string systemErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which is why LocalFree follows.
  std::string text = n > 0 ? toUtf8(buf, n) : fmt::format("Windows error {}", code);
  if (buf != nullptr) LocalFree(buf);
  // System messages end with a line break, often "\r\n", so the trailing one is trimmed here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Result<void*> bindUser32(const char* name) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) {
    return Fail(fmt::format("failed to load user32.dll: {}", systemErrorText(GetLastError())));
  }
  FARPROC p = GetProcAddress(user32, name);
  if (p == nullptr) {
    return Fail(fmt::format("failed to find {} procedure in user32.dll: {}", name,
                            systemErrorText(GetLastError())));
  }
  return reinterpret_cast<void*>(p);
}

Status showDialog(const std::string& text, const std::string& title, uint32_t flags) {
  Result<MessageBoxWFn> fn = messageBoxW();
  if (!fn) return std::unexpected(fn.error());
  const std::wstring wtext = toWide(text);
  const std::wstring wtitle = toWide(title);
  SetLastError(0);
  // MessageBoxW returns the button pressed; 0 is its only failure. The thread's
  // last-error code is read only then: a successful call may leave a stale code behind.
  if ((*fn)(nullptr, wtext.c_str(), wtitle.c_str(), flags) == 0) {
    return Fail(systemErrorText(GetLastError()));
  }
  return Ok();
}

std::vector<void*> stackFrames() {
  std::vector<void*> frames(62);
  // Leave out this function's own frame.
  const USHORT n = CaptureStackBackTrace(1, 62, frames.data(), nullptr);
  // n is the number of frames actually captured; zero leaves an empty vector.
  frames.resize(n);
  return frames;
}

uintptr_t functionStart(void* frame) {
  // The unwind tables name the function each return address lies in.
  DWORD64 base = 0;
  const PRUNTIME_FUNCTION f =
      RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(frame), &base, nullptr);
  // BeginAddress is relative to the image base. A function with no unwind entry yields 0.
  return f != nullptr ? static_cast<uintptr_t>(base + f->BeginAddress) : 0;
}

std::string frameText(void* frame) {
  HMODULE m = nullptr;
  // UNCHANGED_REFCOUNT leaves the module's load count as it is, so m needs no FreeLibrary.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(frame), &m) ||
      m == nullptr) {
    return "";
  }
  // An HMODULE is the module's load address: with the module at 0x7ff600000000, frame
  // 0x7ff600001a2b prints "app.exe+0x1a2b".
  return fmt::format("{}+{:#x}", moduleName(m),
                     reinterpret_cast<uintptr_t>(frame) - reinterpret_cast<uintptr_t>(m));
}

}  // namespace veyra::box::platform
