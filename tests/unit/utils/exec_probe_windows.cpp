// Windows modes of the probe:
//   exec_probe wargs FILE a b...  writes the arguments after FILE as CommandLineToArgvW
//                                 reads them from the command line, UTF-8, each ended by a
//                                 zero byte
//   exec_probe startup FILE       writes "flags=<hex> show=<n>" from its STARTUPINFO
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int platformMode(const std::string& mode, int argc, char** argv) {
  if (mode == "wargs" && argc >= 3) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv == nullptr) return 66;
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 65;
    for (int i = 3; i < n; ++i) {
      const std::string a = utf8(wargv[i]);
      std::fwrite(a.c_str(), 1, a.size() + 1, f);
    }
    std::fclose(f);
    LocalFree(wargv);
    return 0;
  }
  if (mode == "startup" && argc == 3) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    GetStartupInfoW(&si);
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 65;
    std::fprintf(f, "flags=%lx show=%u", static_cast<unsigned long>(si.dwFlags),
                 static_cast<unsigned>(si.wShowWindow));
    std::fclose(f);
    return 0;
  }
  return -1;
}
