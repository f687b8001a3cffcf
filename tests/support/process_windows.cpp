/*
 * Runs a program on Windows with CreateProcessW. It builds a case-insensitive, sorted environment
 * block and a quoted command line, and gives the child inheritable handles to two temporary files
 * as standard output and error. It waits for the child without a time limit and returns its exit
 * code and both files' contents, deleting the files.
 */
#include <windows.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/process.h"

namespace veyra::testing {
namespace {

// Converts UTF-8 to UTF-16 in two passes, the first to learn the length and the second to fill the
// string.
std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted by the rules CommandLineToArgvW reads back.
std::wstring quote(const std::wstring& arg) {
  // Only an empty argument or one holding a space, tab or quote mark is quoted; any other passes
  // as it stands, backslashes included.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote mark, where they are doubled and one more escapes the
    // quote: a, one backslash, a quote, b becomes a, three backslashes, a quote, b inside the
    // outer quotes.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::optional<ProcessResult> RunProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  // The environment block: this process's variables with the changes applied, sorted
  // case-insensitively as Windows expects.
  std::map<std::wstring, std::wstring> vars;
  std::map<std::wstring, std::wstring> names;  // upper-case key -> original name
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring var = p;
      // The search starts at index 1 so that an entry whose name begins with '=' keeps that sign
      // in its name.
      const size_t eq = var.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      std::wstring key = var.substr(0, eq);
      std::wstring upper = key;
      CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
      vars[upper] = var.substr(eq + 1);
      // names keeps the last spelling seen for each upper-case key, and the block is written with
      // that spelling.
      names[upper] = key;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : env) {
    std::wstring upper = wide(name);
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    if (value) {
      vars[upper] = wide(*value);
      names[upper] = wide(name);
    } else {
      vars.erase(upper);
    }
  }
  std::wstring envBlock;
  // Each entry ends in a NUL and one more NUL ends the block, while the map's order of upper-case
  // keys gives the case-insensitive sort.
  for (const auto& [upper, value] : vars) envBlock += names[upper] + L"=" + value + L'\0';
  envBlock += L'\0';

  std::wstring cmd = quote(wide(program));
  for (const auto& a : args) cmd += L" " + quote(wide(a));

  wchar_t dir[MAX_PATH];
  wchar_t out_file[MAX_PATH];
  wchar_t err_file[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  GetTempFileNameW(dir, L"vco", 0, out_file);
  GetTempFileNameW(dir, L"vce", 0, err_file);
  // A TRUE inherit flag here, together with the TRUE passed to CreateProcessW, lets the child
  // receive out and err as its standard handles.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out = CreateFileW(out_file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileW(err_file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  auto cleanup = [&] {
    DeleteFileW(out_file);
    DeleteFileW(err_file);
  };
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    cleanup();
    return std::nullopt;
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, envBlock.data(), nullptr, &si, &pi);
  // The child holds its own copies, so the parent closes its handles at once, before waiting.
  CloseHandle(out);
  CloseHandle(err);
  if (!ok) {
    cleanup();
    return std::nullopt;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  auto slurp = [](const wchar_t* file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  ProcessResult r;
  r.exit_code = static_cast<int>(code);
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  cleanup();
  return r;
}

}  // namespace veyra::testing
