// A test-only route.exe for the Wine prefix of the Windows end-to-end tests (Wine has
// none). It changes nothing: it appends its whole command line, exactly as the caller
// quoted it, as one line to the file named by VEYRA_ROUTE_STANDIN_LOG and exits 0.
#include <windows.h>

#include <string>

int main() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VEYRA_ROUTE_STANDIN_LOG", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  const wchar_t* line = GetCommandLineW();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(bytes > 0 ? static_cast<size_t>(bytes - 1) : 0, '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), bytes, nullptr, nullptr);
  text += '\n';
  HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  return ok ? 0 : 1;
}
