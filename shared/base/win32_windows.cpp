/*
 * Wraps the Windows calls for error text, UTF-8/UTF-16 conversion and function lookup; each
 * conversion runs twice, first asking the system for the output length, then filling a string of
 * exactly that size.
 */
#include <windows.h>

#include "shared/base/win32.h"

namespace veyra::win32 {

std::string SystemErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
  // pointer-to-pointer cast, so buf must go back through LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? FromUTF16(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a line break and may carry trailing spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("winapi error #{}", code);
  return text;
}

Error SystemError(uint32_t code) { return Error(SystemErrorText(code)); }

std::wstring Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  // A null output buffer asks only for the needed UTF-16 length; zero means failure, which yields
  // an empty result.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  }
  return w;
}

Result<std::wstring> ToUTF16(std::string_view text) {
  // The system reads the string up to its first zero, so an embedded zero would silently cut it
  // short.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid argument");
  return Widen(text);
}

std::string FromUTF16(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

Result<void*> SystemProc(const wchar_t* library, const char* proc) {
  // System libraries come from the system folder only, never from a folder a user controls.
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC p = module != nullptr ? GetProcAddress(module, proc) : nullptr;
  if (p == nullptr) {
    return Fail(
        NewError("failed to find procedure {} in {}", proc, FromUTF16(std::wstring_view(library))));
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace veyra::win32
