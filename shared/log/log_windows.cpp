#include <windows.h>

#include <string_view>

namespace veyra::log {

void WriteToFd(int fd, std::string_view bytes) {
  const HANDLE h = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // GUI program without a console
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

[[noreturn]] void ExitFatal() {
  // 0xFFFFFFFE: -2 as the unsigned 32-bit exit code. No destructors, no atexit handlers.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(-2));
  ExitProcess(static_cast<UINT>(-2));
}

}  // namespace veyra::log
