// Placement and loading of the held Wintun library: what is left alone, what is written
// again, the check-to-load gap that nobody can use, and the function lookup.
#include "adapter/wintun/placement.h"
#include "adapter/wintun/standin/control.h"
#include "adapter/wintun/wintun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shared/base/win32.h"

namespace veyra::adapter::wintun {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, which
// then fails the comparison with the held bytes.
std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a test can plant a file where placement will look before
// anything has been placed. Truncation makes the planted content exactly these bytes.
void writeAll(const fs::path& p, std::span<const uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Copies the held library into a vector so it can be compared directly with what readAll returns.
std::vector<uint8_t> held() {
  auto h = HeldLibrary();
  return std::vector<uint8_t>(h.begin(), h.end());
}

// A local application-data folder of the test's own; the libraries loaded from it are
// unloaded again so that it can go.
class PlacementTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself. Anything left from an earlier run is removed
  // first, so every test starts with an empty folder.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("veyra-place-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  // Modules are freed before the folder is removed, because a file that is still mapped as a
  // loaded module cannot be deleted. The error_code overload keeps a failed removal from throwing
  // during teardown.
  void TearDown() override {
    for (HMODULE m : loaded_) FreeLibrary(m);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Only successful loads are recorded for TearDown. before_load receives the placed path after
  // the check and before the load.
  Result<HMODULE> place(const fs::path& dir,
                        const std::function<void(const std::wstring&)>& before_load = {}) {
    auto m = PlaceAndLoad(HeldLibrary(), dir.wstring(), before_load);
    if (m) loaded_.push_back(*m);
    return m;
  }
  static fs::path placed(const fs::path& dir) { return dir / "corvel" / "driver" / "wintun.dll"; }
  // True only for exactly one entry, named wintun.dll. A leftover temporary file or a renamed copy
  // makes it false. directory_iterator throws if the driver folder does not exist.
  static bool onlyTheLibraryIn(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir / "corvel" / "driver")) {
      ++n;
      if (e.path().filename() != "wintun.dll") return false;
    }
    return n == 1;
  }

  fs::path base_;
  std::vector<HMODULE> loaded_;
};

// Checks SHA256Hex against fixed digests for a three-byte input and for an empty span. The second
// call shows that zero length is hashed rather than refused.
TEST(Sha256, KnownDigests) {
  const std::string abc = "abc";
  auto d = SHA256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto empty = SHA256Hex({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PlacementTest, AFreshFolderGetsTheHeldLibrary) {
  // Every loadable Windows module starts with the 'MZ' header, so these checks confirm that a real
  // library is held.
  ASSERT_GT(HeldLibrary().size(), 2u);
  EXPECT_EQ(HeldLibrary()[0], 'M');
  EXPECT_EQ(HeldLibrary()[1], 'Z');
  auto m = place(base_ / "fresh");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(readAll(placed(base_ / "fresh")), held());
  // The module handle found by the placed path must be the one returned, which proves the library
  // was loaded from that file and not from somewhere else.
  EXPECT_EQ(GetModuleHandleW(placed(base_ / "fresh").wstring().c_str()), *m);
  EXPECT_TRUE(onlyTheLibraryIn(base_ / "fresh"));
  EXPECT_TRUE(loadWintunFunctions(*m));
}

TEST_F(PlacementTest, AnIdenticalFileIsLeftAlone) {
  const fs::path dll = placed(base_);
  writeAll(dll, held());
  // An old time stamp that a rewrite would replace.
  HANDLE h = CreateFileW(dll.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SYSTEMTIME st{2001, 1, 1, 1, 12, 0, 0, 0};
  FILETIME old{};
  SystemTimeToFileTime(&st, &old);
  // Sets both the creation time and the write time. A rewrite would move the write time to now.
  ASSERT_TRUE(SetFileTime(h, &old, nullptr, &old));
  CloseHandle(h);
  const auto before = fs::last_write_time(dll);

  auto m = place(base_);
  ASSERT_TRUE(m) << m.error().Text();
  // An unchanged write time is the proof that the matching file was neither rewritten nor
  // replaced.
  EXPECT_EQ(fs::last_write_time(dll), before);
  EXPECT_EQ(readAll(dll), held());
}

TEST_F(PlacementTest, AnAlteredOrTruncatedFileIsWrittenAgain) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
  };
  const std::vector<uint8_t> whole = held();
  std::vector<uint8_t> flipped = whole;
  // Same length with one changed byte, so a check that compares only the size would pass it.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> longer = whole;
  // The held bytes followed by one extra byte, so a check that reads only as far as the held size
  // would pass it.
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"flipped", flipped},
      {"truncated", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2)},
      {"empty", {}},
      {"longer", longer},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so one case's result cannot hide another's.
    const fs::path dir = base_ / c.name;
    writeAll(placed(dir), c.content);
    auto m = place(dir);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(readAll(placed(dir)), held()) << c.name;
    EXPECT_TRUE(onlyTheLibraryIn(dir)) << c.name;
  }
}

TEST_F(PlacementTest, FolderErrors) {
  // A file where the "corvel" folder should be.
  std::ofstream(base_ / "corvel") << "in the way";
  auto m = place(base_);
  ASSERT_FALSE(m);
  // The expected text wraps the mkdir failure on the blocking file with the system text for
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(m.error().Text(), "failed to create dir: mkdir " + (base_ / "corvel").string() + ": " +
                                  win32::SystemErrorText(ERROR_ALREADY_EXISTS));
}

TEST_F(PlacementTest, AFileSomebodyKeepsOpenIsAWriteError) {
  const fs::path dll = placed(base_);
  writeAll(dll, std::vector<uint8_t>{'n', 'o', 't', ' ', 'i', 't'});
  // Share mode 0 denies every other opener, so placement can neither open, replace nor delete the
  // file.
  HANDLE h = CreateFileW(dll.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto m = place(base_);
  CloseHandle(h);
  ASSERT_FALSE(m);
  // rfind with position 0 is a prefix test. Only the start of the message is fixed.
  EXPECT_EQ(m.error().Text().rfind("failed to write dll: ", 0), 0u) << m.error().Text();
  EXPECT_TRUE(onlyTheLibraryIn(base_)) << "no temporary file is left behind";
}

// Another program of the user tries to put its own DLL in place between the check and the
// load. While the checked file is held open it can neither write, replace nor delete it,
// and what is loaded is the library that was checked.
TEST_F(PlacementTest, NobodyCanSwapTheCheckedFileBeforeItIsLoaded) {
  const fs::path impostor = std::filesystem::path(VEYRA_STANDIN_MISSING_DLL);
  int attempts = 0;
  std::vector<std::string> succeeded;
  // The callback acts as the other program. Each of its four attempts records its name only if it
  // worked.
  auto m = place(base_, [&](const std::wstring& path) {
    ++attempts;
    HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (w != INVALID_HANDLE_VALUE) {
      succeeded.push_back("open for writing");
      CloseHandle(w);
    }
    if (CopyFileW(impostor.wstring().c_str(), path.c_str(), FALSE))
      succeeded.push_back("copy over");
    if (MoveFileExW(path.c_str(), (path + L".old").c_str(), 0)) succeeded.push_back("rename");
    if (DeleteFileW(path.c_str())) succeeded.push_back("delete");
  });
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(attempts, 1);
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector.
  EXPECT_TRUE(succeeded.empty()) << succeeded.front();
  EXPECT_NE(GetProcAddress(*m, "WintunGetAdapterLUID"), nullptr) << "the impostor was loaded";
  EXPECT_EQ(readAll(placed(base_)), held());
}

TEST(LoadWintunFunctions, EveryNameMustBeExported) {
  HMODULE full = LoadLibraryW(fs::path(VEYRA_STANDIN_DLL).wstring().c_str());
  ASSERT_NE(full, nullptr);
  auto fns = loadWintunFunctions(full);
  ASSERT_TRUE(fns) << fns.error().Text();
  EXPECT_NE(fns->CreateAdapter, nullptr);
  EXPECT_NE(fns->GetRunningDriverVersion, nullptr);

  HMODULE missing = LoadLibraryW(fs::path(VEYRA_STANDIN_MISSING_DLL).wstring().c_str());
  ASSERT_NE(missing, nullptr);
  auto none = loadWintunFunctions(missing);
  ASSERT_FALSE(none);
  // The error names the first export that could not be found.
  EXPECT_EQ(none.error().Text(), "failed to find procedure WintunGetAdapterLUID");
}

TEST(EnsureDLL, PlacesUnderLocalAppDataOnceAndRemembers) {
  // ensureDLL is called twice; the second call must succeed too. The streamed message calls it
  // once more, but only when the first assertion fails.
  ASSERT_TRUE(ensureDLL()) << ensureDLL().error().Text();
  EXPECT_TRUE(ensureDLL());
  // The expected place is under the test's local application-data folder, with the same subfolders
  // PlaceAndLoad uses.
  const fs::path dll = fs::path(VEYRA_TEST_LOCALAPPDATA) / "corvel" / "driver" / "wintun.dll";
  EXPECT_EQ(readAll(dll), held());
  EXPECT_EQ(LoadedLibrary(), GetModuleHandleW(dll.wstring().c_str()));
  ASSERT_NE(LoadedFunctions(), nullptr);
  if (HeldLibraryIsStandIn()) {
    EXPECT_TRUE(standin::BindControl(LoadedLibrary()));
  }
}

}  // namespace
}  // namespace veyra::adapter::wintun
