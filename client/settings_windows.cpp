/*
 * Reads the process's arguments and environment through the wide-character Windows API and
 * converts them to UTF-8. The two helpers each ask the conversion API for the output length first,
 * then convert into a buffer of that size.
 */
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "client/settings.h"

namespace veyra::settings {
namespace {

// Returns an empty string when len is zero or negative, or when the size query reports no output.
// Because len is given explicitly, no terminating NUL is converted or counted.
std::string toUtf8(const wchar_t* w, int len) {
  if (len <= 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The inverse of toUtf8, with the same two calls: one to size the buffer, one to fill it.
std::wstring toWide(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

// The C runtime's argv is in the ANSI code page; the wide command line keeps every
// character of a path or value.
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  int wargc = 0;
  // Element 0 of the wide list is the program name and is skipped. LocalFree releases the array
  // the API allocates. If the call fails, the runtime's argv is used instead.
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv != nullptr) {
    for (int i = 1; i < wargc; ++i) {
      args.push_back(toUtf8(wargv[i], static_cast<int>(wcslen(wargv[i]))));
    }
    LocalFree(wargv);
    return args;
  }
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// The first call, made with no buffer, returns the size the value needs including its terminating
// NUL. A result of 0 means the variable was not found.
std::optional<std::string> ProcessEnv(std::string_view name) {
  const std::wstring wname = toWide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // A failed second read, or a value that no longer fits, gives an empty string, which the
  // settings treat as unset.
  if (got == 0 || got >= n) return std::string();
  return toUtf8(value.data(), static_cast<int>(got));
}

}  // namespace veyra::settings
