#include <windows.h>

#include <array>
#include <cwctype>
#include <vector>

#include "shared/base/win32.h"
#include "shared/base/win32_handle.h"
#include "shared/log/log.h"
#include "shared/utils/exec.h"
#include "shared/utils/exec_windows.h"
#include "shared/utils/quote.h"

namespace veyra::utils {

namespace {

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The extensions of programs the runner starts itself. Batch files (.bat, .cmd) would be
// run by cmd.exe, which reads its arguments by rules of its own: they are never started.
std::vector<std::wstring> programExtensions() {
  std::vector<std::wstring> exts;
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(L"PATHEXT", buf, 1024);
  if (n > 0 && n < 1024) {
    std::wstring_view all(buf, n);
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(L';', start);
      if (end == std::wstring_view::npos) end = all.size();
      const std::wstring ext = lower(std::wstring(all.substr(start, end - start)));
      if (ext == L".exe" || ext == L".com") exts.push_back(ext);
      start = end + 1;
    }
  }
  if (exts.empty()) exts = {L".com", L".exe"};
  return exts;
}

// The file names to try for a program name: the name itself when it already ends in an
// executable extension, otherwise the name with each extension.
std::vector<std::wstring> candidates(const std::wstring& name) {
  const auto exts = programExtensions();
  const size_t dot = name.find_last_of(L'.');
  const size_t sep = name.find_last_of(L"\\/:");
  if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep)) {
    const std::wstring ext = lower(name.substr(dot));
    if (ext == L".exe" || ext == L".com") return {name};
  }
  std::vector<std::wstring> out;
  for (const auto& e : exts) out.push_back(name + e);
  return out;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> lookPathW(const std::wstring& name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidates(name)) {
      if (isFile(c)) return c;
    }
    return std::nullopt;
  }
  std::wstring path(32767, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  // Only the folders on PATH: the current folder is not searched, so a program dropped
  // there is never started in place of a system one.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    if (!isSeparator(dir.back())) dir += L'\\';
    for (const auto& c : candidates(name)) {
      if (isFile(dir + c)) return dir + c;
    }
  }
  return std::nullopt;
}

// Everything the child inherits, and nothing else.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    err_ = ok_ ? 0 : GetLastError();
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool Ok() const { return ok_; }
  DWORD Err() const { return err_; }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<uint8_t> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
  DWORD err_ = 0;
};

}  // namespace

std::optional<std::string> LookPath(std::string_view program) {
  auto wide = win32::ToUTF16(program);
  if (!wide) return std::nullopt;
  auto found = lookPathW(*wide);
  if (!found) return std::nullopt;
  return win32::FromUTF16(*found);
}

Status ExecCommand(std::string_view program, const std::vector<std::string>& args) {
  log::Debugf("Running command: {}", CommandLineText(program, args));

  auto wprogram = win32::ToUTF16(program);
  std::optional<std::wstring> path = wprogram ? lookPathW(*wprogram) : std::nullopt;
  if (!path) return Fail(NewError("exec: \"{}\": executable file not found in %PATH%", program));

  std::wstring cmdline = QuoteWindowsArg(*wprogram);
  for (const auto& a : args) {
    auto w = win32::ToUTF16(a);
    if (!w) return Fail(NewError("exec: \"{}\": an argument contains a zero character", program));
    cmdline += L' ';
    cmdline += QuoteWindowsArg(*w);
  }

  // One pipe takes both output streams; only its write end reaches the child.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  win32::OwnedHandle out_r;
  win32::OwnedHandle out_w;
  if (!CreatePipe(out_r.Out(), out_w.Out(), &inherit, 0)) {
    return Fail(Error::Wrap(win32::SystemError(GetLastError()), "pipe"));
  }
  SetHandleInformation(out_r.Get(), HANDLE_FLAG_INHERIT, 0);
  win32::OwnedHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.Valid()) return Fail(Error::Wrap(win32::SystemError(GetLastError()), "open NUL"));

  HandleList inherited({out_w.Get(), null_in.Get()});
  if (!inherited.Ok()) return Fail(Error::Wrap(win32::SystemError(inherited.Err()), "exec"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in.Get();
  si.StartupInfo.hStdOutput = out_w.Get();
  si.StartupInfo.hStdError = out_w.Get();
  si.lpAttributeList = inherited.Get();
  PROCESS_INFORMATION pi{};
  // The program runs by its full path with the command line above: no shell reads either.
  // The only creation flag says that the inherited-handle list is there.
  const BOOL started =
      CreateProcessW(path->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD start_err = started ? 0 : GetLastError();
  out_w.Reset();
  null_in.Reset();
  if (!started) {
    return Fail(
        NewError("fork/exec {}: {}", win32::FromUTF16(*path), win32::SystemErrorText(start_err)));
  }
  win32::OwnedHandle process(pi.hProcess);
  win32::OwnedHandle thread(pi.hThread);

  // Drain the output to its end so that a talkative child never blocks on a full pipe.
  std::array<char, 4096> sink;
  DWORD n = 0;
  while (ReadFile(out_r.Get(), sink.data(), static_cast<DWORD>(sink.size()), &n, nullptr) &&
         n > 0) {
  }

  if (WaitForSingleObject(process.Get(), INFINITE) == WAIT_FAILED) {
    return Fail(Error::Wrap(win32::SystemError(GetLastError()), "wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) {
    return Fail(Error::Wrap(win32::SystemError(GetLastError()), "wait"));
  }
  if (code != 0) return Fail(NewError("exit status {}", code));
  return Ok();
}

}  // namespace veyra::utils
