// The Linux installer in a temporary XDG data folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "client/install/install.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

// Declared here so posix_spawn below can hand the test's own environment to the child.
extern char** environ;

namespace veyra::install {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits, because the mask drops the file-type bits. If stat fails, st
// stays zeroed and the result is 0, so any mode expectation fails.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class LinuxInstall : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the new folder. The home
  // folder's name holds a single quote so that the paths carry one. Only HOME is set, so the data
  // folder defaults to HOME/.local/share.
  void SetUp() override {
    char tmpl[] = "/tmp/veyra-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home" / "o'neil";
    fs::create_directories(home_ / "Downloads");
    program_ = home_ / "Downloads" / "veyra-connect";
    // Two literals, because a hex escape takes every following hex digit and "\x7fE" would swallow
    // the E.
    std::ofstream(program_, std::ios::binary) << "\x7f"
                                                 "ELF fake program";
    env_ = {{"HOME", home_.string()}};
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  InstallContext context() {
    InstallContext ctx;
    // Looks up env_ through this when called, so env_ changes made before an install call are what
    // the installer sees.
    ctx.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    ctx.program = program_.string();
    // A view over the static array; icon_ lives for the whole program, so the span never dangles.
    ctx.iconPng = std::span<const uint8_t>(icon_, sizeof(icon_));
    return ctx;
  }

  static constexpr uint8_t icon_[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  fs::path root_, home_, program_;
  std::map<std::string, std::string> env_;
};

// Checks the copy, both 0755 modes, the icon, the desktop entry and the log, then checks that a
// second run rewrites rather than adds.
TEST_F(LinuxInstall, CopiesIntoTheDataFolderAndListsItForTheDesktop) {
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(context());
  const std::string log = cap.Take();
  ASSERT_TRUE(st) << st.error().Text();
  const fs::path dir = home_ / ".local" / "share" / "veyra";
  const fs::path installed = dir / "veyra-connect";
  EXPECT_EQ(testing::ReadWholeFile(installed),
            "\x7f"
            "ELF fake program");
  EXPECT_EQ(modeOf(installed), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(testing::ReadWholeFile(dir / "veyra-connect.png"),
            std::string(reinterpret_cast<const char*>(icon_), 8));
  const fs::path entry = home_ / ".local" / "share" / "applications" / "veyra-connect.desktop";
  EXPECT_EQ(
      testing::ReadWholeFile(entry),
      text::DesktopEntry(installed.string(), dir.string(), (dir / "veyra-connect.png").string()));
  for (const std::string& line : std::vector<std::string>{
           "AppDataDir: " + (home_ / ".local" / "share").string() + "\r\n",
           "Target installation directory: " + dir.string() + "\r\n",
           "Reading current executable from: " + program_.string() + "\r\n",
           "Writing executable to: " + installed.string() + "\r\n",
           "Calling platform-specific installer.\r\n",
           "Installing Linux application: " + installed.string() + "\r\n",
           "Application installed successfully to " + dir.string() + "\r\n",
       }) {
    // Each line is searched anywhere in the log, so whatever prefix the logger writes before it is
    // not fixed here; lines end in CRLF.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;

  // Again: same result, one program, one entry.
  ASSERT_TRUE(installVeyraConnect(context()));
  EXPECT_EQ(testing::ReadWholeFile(installed),
            "\x7f"
            "ELF fake program");
  // Exactly one file in the applications folder after two runs: the entry is overwritten, not
  // duplicated.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(LinuxInstall, XdgDataHomeWinsWhenAbsolute) {
  env_["XDG_DATA_HOME"] = (root_ / "xdg").string();
  ASSERT_TRUE(installVeyraConnect(context()));
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "veyra" / "veyra-connect"));
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "applications" / "veyra-connect.desktop"));
  // A relative value is ignored and the install falls back to HOME/.local/share.
  env_["XDG_DATA_HOME"] = "relative/dir";
  ASSERT_TRUE(installVeyraConnect(context()));
  EXPECT_TRUE(fs::exists(home_ / ".local" / "share" / "veyra" / "veyra-connect"));
}

// The program is installed, and the failed entry only adds a WARN line naming the Linux source
// file.
TEST_F(LinuxInstall, AnEntryThatCannotBeWrittenIsOnlyAWarning) {
  // "applications" is a file, so the folder cannot be made.
  fs::create_directories(home_ / ".local" / "share");
  std::ofstream(home_ / ".local" / "share" / "applications") << "x";
  veyra::testing::StdoutCapture cap;
  Status st = installVeyraConnect(context());
  const std::string log = cap.Take();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(log.find("] [WARN] [install_linux.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to create desktop entry: mkdir "), std::string::npos) << log;
}

TEST_F(LinuxInstall, Failures) {
  {
    // With neither variable set the install fails at once. HOME is put back because the later
    // blocks share env_.
    env_.clear();
    Status st = installVeyraConnect(context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "$XDG_DATA_HOME and $HOME are not defined");
    env_["HOME"] = home_.string();
  }
  {
    InstallContext ctx = context();
    ctx.program = (home_ / "missing").string();
    Status st = installVeyraConnect(ctx);
    ASSERT_FALSE(st);
    // The text is "open <path>: " followed by the C library's words for the error.
    EXPECT_EQ(st.error().Text(), "open " + ctx.program + ": No such file or directory");
  }
  {
    // Install mode run while the installed copy runs: writing onto it fails.
    std::error_code ec;
    // A real executable is needed so that the installed copy can be run; the first install puts it
    // in place.
    fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(installVeyraConnect(context()));
    const fs::path installed = home_ / ".local" / "share" / "veyra" / "veyra-connect";
    pid_t pid = 0;
    std::string path = installed.string();
    char arg[] = "30";
    char* argv[] = {path.data(), arg, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    InstallContext ctx = context();
    // Reads from and writes onto the same running file, which Linux refuses for writing with a
    // busy-text error.
    ctx.program = installed.string();
    Status st = Ok();
    // The child may still be starting; its program file is busy once it runs.
    for (int i = 0; i < 200 && st; ++i) {
      st = installVeyraConnect(ctx);
      if (st) ::usleep(20'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open " + installed.string() + ": Text file busy");
  }
  {
    // Called directly with a missing folder and file, so the error carries the platform
    // installer's own prefix.
    Status st = InstallApplication((root_ / "nowhere").string(), (root_ / "nowhere" / "v").string(),
                                   context());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("failed to read app file: open "))
        << st.error().Text();
  }
}

}  // namespace
}  // namespace veyra::install
