#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/box/box.h"
#include "tests/support/capture.h"

namespace veyra::box {
namespace {

class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(BoxLinux, WithoutADisplayOnlyTheLogLineIsWritten) {
  ScopedUnsetEnv display("DISPLAY");
  ScopedUnsetEnv wayland("WAYLAND_DISPLAY");
  SetPresenter(nullptr);  // the real dialog
  veyra::testing::StdoutCapture cap;
  ErrorfWait("Error: failed to resolve address: {}", "no such host");
  Done done = Warnf("second");
  EXPECT_TRUE(done->Wait());
  const std::string out = cap.Take();
  EXPECT_NE(out.find("[ERROR] [box.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("] Error: failed to resolve address: no such host\r\n"), std::string::npos);
  EXPECT_NE(out.find("] second\r\n"), std::string::npos);
  EXPECT_EQ(out.find("MessageBoxW failed"), std::string::npos) << out;
}

class ScopedSetEnv {
 public:
  ScopedSetEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedSetEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

namespace fs = std::filesystem;

// A folder for PATH holding stand-ins of the desktop's dialog programs: each records its
// arguments (one NUL-terminated string each) in <name>.args beside itself and ends with
// the exit code given.
class FakeDialogs {
 public:
  FakeDialogs() {
    dir_ = fs::temp_directory_path() / ("veyra-dialogs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FakeDialogs() { fs::remove_all(dir_); }
  void Add(const std::string& name, int exitCode) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n"
                     << "exit " << exitCode << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // The arguments the program was run with; nullopt if it never ran.
  std::optional<std::vector<std::string>> Args(const std::string& name) const {
    FILE* f = std::fopen((dir_ / (name + ".args")).c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string all;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    std::fclose(f);
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', at)) {
      out.push_back(all.substr(at, nul - at));
      at = nul + 1;
    }
    return out;
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Shell syntax, markup and an option-like start: all of it must reach the dialog as text.
const std::string kNasty = "--help $(touch pwned) `touch pwned2`; \"q\" <b>x</b> & 'y'\nline 2";

TEST(BoxLinux, TheDesktopsDialogGetsTheTextsAsPlainArguments) {
  struct Case {
    std::vector<std::pair<std::string, int>> installed;  // program, its exit code
    Kind kind;
    std::string ran;  // the program that must have shown the box
    std::vector<std::string> args;
  };
  const std::string zenityText = "--text=" + kNasty;
  const std::string kdeText =
      "<qt>--help $(touch pwned) `touch pwned2`; &quot;q&quot; &lt;b&gt;x&lt;/b&gt; &amp; "
      "'y'<br>line 2</qt>";
  const std::vector<Case> cases = {
      {{{"zenity", 0}},
       Kind::kInfo,
       "zenity",
       {"--info", "--title=Information", "--no-markup", zenityText}},
      {{{"zenity", 0}},
       Kind::kWarn,
       "zenity",
       {"--warning", "--title=Warning!", "--no-markup", zenityText}},
      {{{"zenity", 1}},
       Kind::kError,
       "zenity",  // closed with the window's button
       {"--error", "--title=An error occurred", "--no-markup", zenityText}},
      {{{"kdialog", 0}}, Kind::kInfo, "kdialog", {"--title", "Information", "--msgbox", kdeText}},
      {{{"kdialog", 0}}, Kind::kWarn, "kdialog", {"--title", "Warning!", "--sorry", kdeText}},
      {{{"kdialog", 0}},
       Kind::kError,
       "kdialog",
       {"--title", "An error occurred", "--error", kdeText}},
      // Both installed: zenity; one that fails (no display, exit 5 or 255): the other.
      {{{"zenity", 0}, {"kdialog", 0}},
       Kind::kInfo,
       "zenity",
       {"--info", "--title=Information", "--no-markup", zenityText}},
      {{{"zenity", 255}, {"kdialog", 0}},
       Kind::kError,
       "kdialog",
       {"--title", "An error occurred", "--error", kdeText}},
  };
  SetPresenter(nullptr);  // the real dialog
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    FakeDialogs fakes;
    for (const auto& [name, code] : c.installed) fakes.Add(name, code);
    ScopedSetEnv path("PATH", fakes.Dir().string());
    ScopedSetEnv display("DISPLAY", ":9999");
    const fs::path cwd = fs::current_path();
    fs::current_path(fakes.Dir());
    veyra::testing::StdoutCapture cap;
    switch (c.kind) {
      case Kind::kInfo:
        InfofWait("{}", kNasty);
        break;
      case Kind::kWarn:
        WarnfWait("{}", kNasty);
        break;
      default:
        ErrorfWait("{}", kNasty);
        break;
    }
    const std::string out = cap.Take();
    fs::current_path(cwd);
    const auto args = fakes.Args(c.ran);
    ASSERT_TRUE(args.has_value()) << c.ran << " did not run";
    EXPECT_EQ(*args, c.args);
    if (c.ran == "zenity") {
      EXPECT_FALSE(fakes.Args("kdialog").has_value());
    }
    EXPECT_FALSE(fs::exists(fakes.Dir() / "pwned")) << "the text ran as a command";
    EXPECT_FALSE(fs::exists(fakes.Dir() / "pwned2")) << "the text ran as a command";
    EXPECT_EQ(out.find("MessageBoxW failed"), std::string::npos) << out;
  }
}

// Neither program there: SDL's box is next, and with no display to reach it fails, which
// is a WARN line and nothing else. Both there but failing (no display for them either):
// each is tried once in turn, and the caller goes on.
TEST(BoxLinux, WithoutAWorkingDesktopDialogSdlsBoxIsTried) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    FakeDialogs fakes;
    if (installed) {
      fakes.Add("zenity", 5);
      fakes.Add("kdialog", 255);
    }
    ScopedSetEnv path("PATH", fakes.Dir().string());
    ScopedSetEnv display("DISPLAY", ":9998");
    ScopedUnsetEnv wayland("WAYLAND_DISPLAY");
    veyra::testing::StdoutCapture cap;
    ErrorfWait("plain");
    const std::string out = cap.Take();
    EXPECT_EQ(fakes.Args("zenity").has_value(), installed);
    EXPECT_EQ(fakes.Args("kdialog").has_value(), installed);
    // (SDL runs zenity itself when it finds one, and takes this stand-in's answer for a
    // shown box: only without one is its failure certain.)
    if (!installed) {
      EXPECT_NE(out.find("MessageBoxW failed: "), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace veyra::box
