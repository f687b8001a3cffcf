// The Windows installer under Wine, in a temporary AppData / USERPROFILE.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "client/install/install.h"
#include "shared/base/win32.h"
#include "shared/utils/quote.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

namespace veyra::install {
namespace {

namespace fs = std::filesystem;

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a per-process counter gives each test its own folder. remove_all clears
    // anything left by an earlier run with the same id.
    root_ =
        fs::temp_directory_path() / (L"veyra-install-" + std::to_wstring(GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(counter_++));
    fs::remove_all(root_);
    // A profile path with a single quote, as some user names have.
    profile_ = root_ / L"Users" / L"O'Brien";
    appData_ = profile_ / L"AppData" / L"Roaming";
    downloads_ = profile_ / L"Downloads";
    fs::create_directories(appData_);
    fs::create_directories(profile_ / L"Desktop");
    fs::create_directories(downloads_);
    program_ = downloads_ / L"VeyraConnect.exe";
    std::ofstream(program_, std::ios::binary) << "MZ fake program bytes";
    // Values are UTF-8. HOMEDRIVE and HOMEPATH point at Z:\nowhere, so a shortcut path shows which
    // variables the Desktop came from.
    env_ = {{"AppData", win32::FromUTF16(appData_.wstring())},
            {"USERPROFILE", win32::FromUTF16(profile_.wstring())},
            {"HOMEDRIVE", "Z:"},
            {"HOMEPATH", "\\nowhere"}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  InstallContext context(CommandRunner run) {
    InstallContext ctx;
    ctx.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    ctx.program = win32::FromUTF16(program_.wstring());
    // The runner is moved in, so each context owns the one passed.
    ctx.run = std::move(run);
    return ctx;
  }

  // Records each command and answers as told.
  CommandRunner recorder(Status result = Ok(), std::string output = "") {
    // Captures result and output by value and the fixture by pointer. Every runner made here
    // appends to the same calls_.
    return
        [this, result, output](const std::string& program, const std::vector<std::string>& args) {
          calls_.push_back({program, args});
          return CommandOutput{result, output};
        };
  }

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // Shared by all tests in the process and raised in each SetUp, so root folders never repeat.
  static inline int counter_ = 0;
  fs::path root_, profile_, appData_, downloads_, program_;
  std::map<std::string, std::string> env_;
  std::vector<Call> calls_;
};

TEST_F(WindowsInstall, CopiesIntoDotVeyraAndAsksPowerShellForTheShortcut) {
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(context(recorder()));
  const std::string log = cap.Take();
  ASSERT_TRUE(st) << st.error().Text();
  const fs::path installed = appData_ / L".veyra" / L"VeyraConnect.exe";
  EXPECT_EQ(testing::ReadWholeFile(installed), "MZ fake program bytes");
  // The copy must not be left read-only, or a later install could not overwrite it.
  EXPECT_EQ(GetFileAttributesW(installed.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // Exactly one command: powershell with three switches and the script as the fourth argument.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].program, "powershell");
  ASSERT_EQ(calls_[0].args.size(), 4u);
  EXPECT_EQ(calls_[0].args[0], "-NoProfile");
  EXPECT_EQ(calls_[0].args[1], "-NonInteractive");
  EXPECT_EQ(calls_[0].args[2], "-Command");
  const std::string profile = win32::FromUTF16(profile_.wstring());
  // Doubling the ASCII quote by hand keeps the expectation apart from PowerShellQuote; the profile
  // holds no typographic quote.
  std::string quoted;  // the profile path as a PowerShell string body
  for (char c : profile) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  const std::string dir = quoted + "\\AppData\\Roaming\\.veyra";
  EXPECT_EQ(calls_[0].args[3],
            "$WshShell = New-Object -ComObject WScript.Shell;\n"
            "$Shortcut = $WshShell.CreateShortcut('" +
                quoted +
                "\\Desktop\\VeyraConnect.lnk');\n"
                "$Shortcut.TargetPath = '" +
                dir +
                "\\VeyraConnect.exe';\n"
                "$Shortcut.WorkingDirectory = '" +
                dir +
                "';\n"
                "$Shortcut.IconLocation = '" +
                dir +
                "\\VeyraConnect.exe';\n"
                "$Shortcut.Save()");

  const std::string appData = win32::FromUTF16(appData_.wstring());
  // The DEBUG and INFO markers name install.cpp, so these steps are logged by the shared
  // installer.
  for (const std::string& line : std::vector<std::string>{
           "] [DEBUG] [install.cpp:",
           "AppDataDir: " + appData + "\r\n",
           "Target installation directory: " + appData + "\\.veyra\r\n",
           "Reading current executable from: " + win32::FromUTF16(program_.wstring()) + "\r\n",
           "Writing executable to: " + appData + "\\.veyra\\VeyraConnect.exe\r\n",
           "Calling platform-specific installer.\r\n",
           "] [INFO] [install.cpp:",
           "Installing Windows application: " + appData + "\\.veyra\\VeyraConnect.exe\r\n",
           "Application installed successfully to " + appData + "\\.veyra\r\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;

  // A second run repeats every step over the first one's result.
  ASSERT_TRUE(installVeyraConnect(context(recorder())));
  // Two, not one: the second recorder appends to the same calls_.
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(testing::ReadWholeFile(installed), "MZ fake program bytes");
  size_t files = 0;
  // Only regular files are counted; after two runs the folder still holds the one program.
  for (const auto& e : fs::directory_iterator(appData_ / L".veyra")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The runner reports failure with output. The warning joins the status and the output as
// "<status>, output: <text>", and the install still succeeds.
TEST_F(WindowsInstall, ShortcutFailureIsOnlyAWarning) {
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(
      context(recorder(Fail("exit status 1"), "The term 'New-Object' is not recognized")));
  const std::string log = cap.Take();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(log.find("] [WARN] [install_windows.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to create desktop shortcut: exit status 1, output: The term "
                     "'New-Object' is not recognized\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Application installed successfully to "), std::string::npos);
}

TEST_F(WindowsInstall, WithoutPowerShellOnThePathTheInstallStillSucceeds) {
  // The real runner, with a search path that holds no PowerShell.
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring saved(n, L'\0');
  saved.resize(GetEnvironmentVariableW(L"PATH", saved.data(), n));
  // The fixture's root holds no PowerShell, so the search finds nothing.
  SetEnvironmentVariableW(L"PATH", root_.c_str());
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(context(RunCollectingOutput));
  const std::string log = cap.Take();
  // PATH is restored before any assertion, so a failing ASSERT cannot leave it changed.
  SetEnvironmentVariableW(L"PATH", saved.c_str());
  ASSERT_TRUE(st) << st.error().Text();
  // No output was gathered, so "output: " is followed directly by the line end.
  EXPECT_NE(log.find("failed to create desktop shortcut: exec: \"powershell\": executable file "
                     "not found in %PATH%, output: \r\n"),
            std::string::npos)
      << log;
}

TEST_F(WindowsInstall, WinesPowerShellIsRunAndTheInstallSucceeds) {
  // Wine's powershell is a stub: whether it reports failure or not, the install stands.
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(context(RunCollectingOutput));
  const std::string log = cap.Take();
  ASSERT_TRUE(st) << st.error().Text() << "\n" << log;
  EXPECT_TRUE(fs::exists(appData_ / L".veyra" / L"VeyraConnect.exe"));
  // Here PowerShell must be found on the normal PATH.
  EXPECT_EQ(log.find("not found in %PATH%"), std::string::npos) << log;
  EXPECT_NE(log.find("Application installed successfully to "), std::string::npos) << log;
}

TEST_F(WindowsInstall, DesktopFromHomeDriveAndHomePathWhenNoProfile) {
  // With an empty USERPROFILE the Desktop comes from HOMEDRIVE and HOMEPATH. Only the command text
  // is checked, since the recorder runs nothing.
  env_["USERPROFILE"] = "";
  ASSERT_TRUE(installVeyraConnect(context(recorder())));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(calls_[0].args[3].find("CreateShortcut('Z:\\nowhere\\Desktop\\VeyraConnect.lnk')"),
            std::string::npos)
      << calls_[0].args[3];
}

TEST_F(WindowsInstall, Failures) {
  {
    // Empty counts as undefined. The value is restored for the blocks that follow.
    env_["AppData"] = "";
    Status st = installVeyraConnect(context(recorder()));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "%AppData% is not defined");
    env_["AppData"] = win32::FromUTF16(appData_.wstring());
  }
  {
    // Started as the bare name without extension: no such file.
    InstallContext ctx = context(recorder());
    // Without .exe the file does not exist; the install stops before any shortcut command.
    ctx.program = win32::FromUTF16((downloads_ / L"VeyraConnect").wstring());
    Status st = installVeyraConnect(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("open " + ctx.program + ": ")) << st.error().Text();
    EXPECT_TRUE(calls_.empty());
  }
  {
    // The installed copy is in use (as when install mode runs from it): the error comes
    // back unchanged and no shortcut is made.
    ASSERT_TRUE(installVeyraConnect(context(recorder())));
    calls_.clear();
    const fs::path installed = appData_ / L".veyra" / L"VeyraConnect.exe";
    // Opened with read sharing only, so the installer's open for writing is refused. The handle is
    // closed before asserting.
    HANDLE busy = CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    Status st = installVeyraConnect(context(recorder()));
    CloseHandle(busy);
    ASSERT_FALSE(st);
    EXPECT_TRUE(
        st.error().Text().starts_with("open " + win32::FromUTF16(installed.wstring()) + ": "))
        << st.error().Text();
    EXPECT_TRUE(calls_.empty());
  }
  {
    // %AppData% is a file, so the folder cannot be made: the box names the real cause
    // (the C library's words for its error number, not an unrelated Windows error that
    // happens to have the same number).
    const fs::path notADir = root_ / L"appdata-file";
    // A file where %AppData% should be, so making .veyra beneath it fails.
    std::ofstream(notADir, std::ios::binary) << "x";
    env_["AppData"] = win32::FromUTF16(notADir.wstring());
    Status st = installVeyraConnect(context(recorder()));
    env_["AppData"] = win32::FromUTF16(appData_.wstring());
    ASSERT_FALSE(st);
    const std::string dir = win32::FromUTF16((notADir / L".veyra").wstring());
    EXPECT_TRUE(st.error().Text().starts_with("mkdir " + dir + ": ")) << st.error().Text();
    // The cause is what follows the "mkdir <dir>: " prefix. It must be one of the C library's or
    // the system's texts for these four errors.
    const std::string why = st.error().Text().substr(("mkdir " + dir + ": ").size());
    const std::vector<std::string> sound = {std::generic_category().message(ENOTDIR),
                                            std::generic_category().message(EEXIST),
                                            std::system_category().message(ERROR_DIRECTORY),
                                            std::system_category().message(ERROR_ALREADY_EXISTS)};
    EXPECT_NE(std::find(sound.begin(), sound.end(), why), sound.end()) << why;
    EXPECT_TRUE(calls_.empty());
  }
  {
    // The platform installer's own words in front of the cause.
    Status st = InstallApplication(win32::FromUTF16((root_ / L"nowhere").wstring()),
                                   win32::FromUTF16((root_ / L"nowhere" / L"v.exe").wstring()),
                                   context(recorder()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("failed to read app file: open "))
        << st.error().Text();
  }
}

// Each argument is quoted and then split again by the system parser; each must come back byte for
// byte, including the empty one, the trailing backslash and backslashes before a quote.
TEST(WindowsCommandLine, QuotedArgumentsComeBackUnchanged) {
  const std::vector<std::string> args = {
      "-Command", "$a = 'x y';\n$b = \"q\"", R"(C:\dir with space\)", R"(a\\"b)", "", "plain"};
  std::string line = "prog.exe";
  for (const std::string& a : args) line += " " + utils::QuoteWindowsArg(a);
  // The first call only measures the UTF-16 length, which sizes the buffer for the second.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  std::wstring wline(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wline.data(), n);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wline.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // One more than args, for prog.exe.
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(win32::FromUTF16(argv[i + 1]), args[i]) << i;
  // The array from CommandLineToArgvW is released with LocalFree.
  LocalFree(argv);
}

}  // namespace
}  // namespace veyra::install
