// The program file carries what Windows reads before the program runs: a GUI subsystem
// (no console window), the manifest, the version information and the icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const wchar_t* exePath() {
  static const std::wstring path = [] {
    const std::string s = VEYRA_CLIENT_EXE;
    return std::wstring(s.begin(), s.end());
  }();
  return path.c_str();
}

class ProgramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading as a data file and image resource maps the executable only for resource lookup, so
    // none of its code runs.
    module_ = LoadLibraryExW(exePath(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A failed assertion in SetUp skips the test body, but TearDown still runs, which is why it
    // checks module_ for null.
    ASSERT_NE(module_, nullptr) << "cannot load " << VEYRA_CLIENT_EXE;
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Returns the raw bytes of the resource with this type and numeric id, or an empty string when
  // the lookup fails; callers read empty as missing.
  std::string resource(LPCWSTR type, int id) {
    HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module_, r);
    const auto* p = static_cast<const char*>(LockResource(g));
    // The length comes from SizeofResource, so bytes after an embedded zero are kept.
    return std::string(p, SizeofResource(module_, r));
  }
  HMODULE module_ = nullptr;
};

TEST(ProgramFileHeader, IsAGuiProgramWithoutConsole) {
  // Reads the whole file and walks the headers by hand instead of through the loader.
  std::ifstream in(VEYRA_CLIENT_EXE, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  // e_lfanew is the file offset of the NT headers; the 64-bit layout is assumed here and the
  // Machine check below confirms it.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_F(ProgramFile, ManifestAsksForAdministratorPerMonitorDpiAndNamesTheSystems) {
  const std::string m = resource(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, id 1
  ASSERT_FALSE(m.empty());
  // Each piece is searched as plain text, so attribute order and spacing don't matter but exact
  // quoting does.
  for (const char* want : {
           R"(level="requireAdministrator")", "PerMonitorV2",
           "<description>Veyra Connect - Game Network Accelerator</description>",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
       }) {
    EXPECT_NE(m.find(want), std::string::npos) << want;
  }
}

TEST_F(ProgramFile, VersionInformationIs1000ForVeyraConnect) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(exePath(), &handle);
  // A size of 0 means the file carries no version resource.
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exePath(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // The high word is the major and the low word the minor part: 0x00010000 is 1.0, and with the LS
  // word 0 the version reads 1.0.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  auto text = [&](const wchar_t* key) {
    wchar_t* value = nullptr;
    UINT n = 0;
    // 040904b0 selects the US English string table in Unicode (0x04b0 is code page 1200).
    std::wstring q = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    if (!VerQueryValueW(info.data(), q.c_str(), reinterpret_cast<void**>(&value), &n)) {
      return std::wstring();
    }
    return std::wstring(value, n > 0 && value[n - 1] == L'\0' ? n - 1 : n);
  };
  EXPECT_TRUE(text(L"ProductName") == L"VeyraConnect");
  EXPECT_TRUE(text(L"FileVersion") == L"1.0.0.0");
  EXPECT_TRUE(text(L"ProductVersion") == L"1.0.0.0");
}

TEST_F(ProgramFile, IconHasSixImagesOf32Bits) {
#pragma pack(push, 2)
  // Under 2-byte packing each entry is 14 bytes, not 16, matching the stored icon group layout.
  struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
  };
  struct GroupHeader {
    WORD reserved, type, count;
  };
#pragma pack(pop)
  const std::string group = resource(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON, id 1
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  const auto* h = reinterpret_cast<const GroupHeader*>(group.data());
  ASSERT_EQ(h->count, 6);
  // With a 6-byte header this is 6 + 6 * 14 = 90 bytes exactly.
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));
  const auto* e = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));
  const int sizes[] = {0, 128, 64, 48, 32, 16};  // 0 stands for 256
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(e[i].width, sizes[i]);
    EXPECT_EQ(e[i].height, sizes[i]);
    EXPECT_EQ(e[i].bits, 32);
    // Each entry's id names a separate icon resource holding that image.
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(3), e[i].id).empty());  // RT_ICON
  }
}

}  // namespace
