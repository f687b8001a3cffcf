// Placement, verification and loading of the held Wintun library (ensureDLL).
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "adapter/wintun/placement.h"
#include "adapter/wintun/veyra_adapter_wintun_embedded.h"
#include "adapter/wintun/wintun.h"
#include "shared/base/ip.h"
#include "shared/base/win32.h"
#include "shared/base/win32_handle.h"

namespace veyra::adapter::wintun {

namespace {

Error bcryptError(const char* what, NTSTATUS status) {
  // The status is printed as its unsigned 32-bit pattern in eight hex digits, since failure codes
  // have the high bit set and would print negative as signed values.
  return NewError("{}: status 0x{:08x}", what, static_cast<uint32_t>(status));
}

// One SHA-256 computation through the system's CNG provider.
class Sha256 {
 public:
  Sha256() = default;
  // Releases whatever Init got as far as creating, so a failed Init leaks nothing.
  ~Sha256() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (alg_ != nullptr) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Status Init() {
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) return Fail(bcryptError("BCryptOpenAlgorithmProvider", st));
    st = BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(st)) return Fail(bcryptError("BCryptCreateHash", st));
    return Ok();
  }
  Status Update(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 1 GiB: a 3 GiB
      // span takes three calls.
      const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
      const NTSTATUS st = BCryptHashData(hash_, const_cast<PUCHAR>(bytes.data()), n, 0);
      if (!BCRYPT_SUCCESS(st)) return Fail(bcryptError("BCryptHashData", st));
      bytes = bytes.subspan(n);
    }
    return Ok();
  }
  Result<std::string> Final() {
    std::array<uint8_t, 32> digest{};
    const NTSTATUS st = BCryptFinishHash(hash_, digest.data(), digest.size(), 0);
    if (!BCRYPT_SUCCESS(st)) return Fail(bcryptError("BCryptFinishHash", st));
    return HexString(digest);
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// The digest of a file's whole content, read through an open handle.
Result<std::string> fileDigest(HANDLE f) {
  Sha256 h;
  if (auto st = h.Init(); !st) return Fail(st.error());
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return Fail(win32::SystemError(GetLastError()));
    }
    // ReadFile succeeding with zero bytes marks the end of the file.
    if (n == 0) break;
    if (auto st = h.Update(std::span<const uint8_t>(buf.data(), n)); !st) return Fail(st.error());
  }
  return h.Final();
}

std::string utf8(const std::wstring& w) { return win32::FromUTF16(w); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates dir and every missing folder above it.
Status makeDirs(const std::wstring& dir) {
  size_t skip = 0;  // the root: "C:", or "\\server\share" and the like
  // For a UNC path the root runs through the server and share names, which cannot be created; skip
  // ends just after the separator following the share, so for \\server\share\a only
  // \\server\share\a itself is tried.
  if (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1])) {
    int parts = 0;
    for (skip = 2; skip < dir.size() && parts < 2; ++skip) {
      if (isSeparator(dir[skip])) ++parts;
    }
  }
  for (size_t i = skip; i <= dir.size(); ++i) {
    if (i < dir.size() && !isSeparator(dir[i])) continue;
    const std::wstring prefix = dir.substr(0, i);
    // Drive roots and prefixes ending in a separator (from doubled separators) are skipped: for
    // C:\x\y the prefixes tried are C:\x and C:\x\y.
    if (prefix.empty() || prefix.back() == L':' || isSeparator(prefix.back())) continue;
    const DWORD attrs = GetFileAttributesW(prefix.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      // An existing file where a folder should be is reported with the already-exists text.
      return Fail(
          NewError("mkdir {}: {}", utf8(prefix), win32::SystemErrorText(ERROR_ALREADY_EXISTS)));
    }
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      const DWORD err = GetLastError();
      // Another process creating the same folder between the check and this call is not an error.
      if (err == ERROR_ALREADY_EXISTS) continue;
      return Fail(NewError("mkdir {}: {}", utf8(prefix), win32::SystemErrorText(err)));
    }
  }
  return Ok();
}

Status writeWhole(const std::wstring& path, std::span<const uint8_t> bytes) {
  // CREATE_ALWAYS truncates any earlier file, and a share mode of zero keeps other openers out
  // while it is written.
  win32::OwnedHandle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.Valid()) {
    return Fail(NewError("open {}: {}", utf8(path), win32::SystemErrorText(GetLastError())));
  }
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    // Writes go in 1 MiB pieces; a call that writes nothing counts as failure, so the loop cannot
    // spin.
    if (!WriteFile(f.Get(), bytes.data(), want, &n, nullptr) || n == 0) {
      return Fail(NewError("write {}: {}", utf8(path), win32::SystemErrorText(GetLastError())));
    }
    bytes = bytes.subspan(n);
  }
  return Ok();
}

std::wstring absolute(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // GetFullPathNameW first reports the needed size including the terminator, then the length
  // without it; any failure, or a size that grew between the two calls, returns path unchanged.
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD m = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (m == 0 || m >= n) return path;
  out.resize(m);
  return out;
}

// Outcome of the one-time load: status holds the first failure, module may be set even when the
// function lookup failed, and fns is meaningful only when status succeeded.
struct Library {
  Status status;
  HMODULE module = nullptr;
  WintunFunctions fns;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    // 32767 characters is the largest value an environment variable can hold, so one call
    // suffices; a return of zero or of at least the buffer size is treated as not defined.
    std::wstring base(32767, L'\0');
    const DWORD n =
        GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), static_cast<DWORD>(base.size()));
    if (n == 0 || n >= base.size()) {
      l.status = Fail("%LocalAppData% is not defined");
      return l;
    }
    base.resize(n);
    auto module = PlaceAndLoad(HeldLibrary(), base);
    if (!module) {
      l.status = Fail(module.error());
      return l;
    }
    l.module = *module;
    auto fns = loadWintunFunctions(*module);
    if (!fns) {
      l.status = Fail(fns.error());
      return l;
    }
    l.fns = *fns;
    return l;
  }();
  return lib;
}

template <typename F>
bool lookup(HMODULE m, const char* name, F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return slot != nullptr;
}

}  // namespace

std::span<const uint8_t> HeldLibrary() {
  // The build holds exactly one file: the library (whatever its file was called).
  auto files = held::Files();
  // An empty span when the build holds no file.
  return files.empty() ? std::span<const uint8_t>() : files.front().bytes;
}

bool HeldLibraryIsStandIn() { return VEYRA_WINTUN_HELD_STANDIN != 0; }

std::wstring PlacementPath(const std::wstring& local_app_data) {
  std::wstring p = local_app_data;
  if (!p.empty() && !isSeparator(p.back())) p += L'\\';
  return p + L"corvel\\driver\\wintun.dll";
}

Result<std::string> SHA256Hex(std::span<const uint8_t> bytes) {
  Sha256 h;
  if (auto st = h.Init(); !st) return Fail(st.error());
  if (auto st = h.Update(bytes); !st) return Fail(st.error());
  return h.Final();
}

Result<HMODULE> PlaceAndLoad(std::span<const uint8_t> held, const std::wstring& local_app_data,
                             const std::function<void(const std::wstring& path)>& before_load) {
  // The held bytes' digest is the reference every placed file is compared to.
  auto want = SHA256Hex(held);
  if (!want) return Fail(want.error());
  const std::wstring path = absolute(PlacementPath(local_app_data));
  // The folder is everything before the last separator of the absolute path.
  const std::wstring dir = path.substr(0, path.find_last_of(L"\\/"));
  // Written beside the final name and renamed onto it, so that no program (another start
  // of ours included) ever sees half a file there.
  const std::wstring temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";

  // Each pass checks the file; the later ones check what the pass before has written. A
  // second program placing the same file at the same moment only costs a pass.
  constexpr int kPasses = 3;
  std::optional<Error> write_error;
  // Three checks and at most two writes: pass 0 checks and rewrites, pass 1 checks that write and
  // may rewrite, and pass 2 only checks and then fails.
  for (int pass = 0;; ++pass) {
    // Read sharing only: while this handle is open nobody can write, rename or delete the
    // file, so the bytes digested below are the bytes LoadLibrary maps.
    win32::OwnedHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Saved before anything else can change the thread's last error, for the open failure reported
    // on the final pass.
    const DWORD open_err = f.Valid() ? 0 : GetLastError();
    if (f.Valid()) {
      auto have = fileDigest(f.Get());
      // A digest that cannot be computed counts as a mismatch and leads to a rewrite.
      if (have && *have == *want) {
        // before_load sees the path while this handle still holds the file against writers.
        if (before_load) before_load(path);
        // Cleared so err reflects only LoadLibraryW, not an earlier call.
        SetLastError(0);
        HMODULE module = LoadLibraryW(path.c_str());
        const DWORD err = GetLastError();
        // Once mapped, the system itself keeps the file from being changed.
        f.Reset();
        if (module == nullptr) return Fail(win32::SystemError(err));
        return module;
      }
    }
    f.Reset();
    if (pass == kPasses - 1) {
      // The reported cause is the last failed rename when there was one, otherwise this pass's
      // open failure, otherwise a content mismatch.
      const Error cause =
          write_error ? *write_error
          : open_err != 0
              ? NewError("open {}: {}", utf8(path), win32::SystemErrorText(open_err))
              : NewError("{} does not match the held library after writing", utf8(path));
      return Fail(Error::Wrap(cause, "failed to write dll"));
    }
    DeleteFileW(path.c_str());  // may fail; the rename below says whether that matters
    if (auto st = makeDirs(dir); !st) return Fail(Error::Wrap(st.error(), "failed to create dir"));
    // A failed temporary write ends the call at once, while a failed rename below is only recorded
    // and retried on the next pass.
    if (auto st = writeWhole(temp, held); !st) {
      DeleteFileW(temp.c_str());
      return Fail(Error::Wrap(st.error(), "failed to write dll"));
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      write_error = NewError("rename {}: {}", utf8(path), win32::SystemErrorText(GetLastError()));
      DeleteFileW(temp.c_str());
    } else {
      // A successful rename clears the earlier rename error so a later mismatch is reported as
      // such.
      write_error.reset();
    }
  }
}

HMODULE LoadedLibrary() { return library().module; }

const WintunFunctions* LoadedFunctions() {
  const Library& lib = library();
  // Null when any step of the one-time load failed, so callers test the pointer rather than each
  // entry.
  return lib.status ? &lib.fns : nullptr;
}

Status ensureDLL() { return library().status; }

Result<WintunFunctions> loadWintunFunctions(HMODULE m) {
  WintunFunctions f;
  // Every lookup runs while the table is built, then the first missing name in this order is
  // reported.
  const struct {
    const char* name;
    bool found;
  } entries[] = {
      {"WintunCreateAdapter", lookup(m, "WintunCreateAdapter", f.CreateAdapter)},
      {"WintunCloseAdapter", lookup(m, "WintunCloseAdapter", f.CloseAdapter)},
      {"WintunOpenAdapter", lookup(m, "WintunOpenAdapter", f.OpenAdapter)},
      {"WintunDeleteDriver", lookup(m, "WintunDeleteDriver", f.DeleteDriver)},
      {"WintunStartSession", lookup(m, "WintunStartSession", f.StartSession)},
      {"WintunEndSession", lookup(m, "WintunEndSession", f.EndSession)},
      {"WintunGetReadWaitEvent", lookup(m, "WintunGetReadWaitEvent", f.GetReadWaitEvent)},
      {"WintunReceivePacket", lookup(m, "WintunReceivePacket", f.ReceivePacket)},
      {"WintunReleaseReceivePacket",
       lookup(m, "WintunReleaseReceivePacket", f.ReleaseReceivePacket)},
      {"WintunAllocateSendPacket", lookup(m, "WintunAllocateSendPacket", f.AllocateSendPacket)},
      {"WintunSendPacket", lookup(m, "WintunSendPacket", f.SendPacket)},
      {"WintunGetAdapterLUID", lookup(m, "WintunGetAdapterLUID", f.GetAdapterLUID)},
      {"WintunGetRunningDriverVersion",
       lookup(m, "WintunGetRunningDriverVersion", f.GetRunningDriverVersion)},
  };
  for (const auto& e : entries) {
    if (!e.found) return Fail(NewError("failed to find procedure {}", e.name));
  }
  return f;
}

Status UninstallWintun() {
  const Library& lib = library();
  // Without a loaded library or its DeleteDriver entry there is nothing to uninstall, which counts
  // as success.
  if (!lib.status || lib.fns.DeleteDriver == nullptr) return Ok();
  // Cleared so that a failed call which sets no last error is not reported with a stale code.
  SetLastError(0);
  if (!lib.fns.DeleteDriver()) return Fail(win32::SystemError(GetLastError()));
  return Ok();
}

}  // namespace veyra::adapter::wintun
