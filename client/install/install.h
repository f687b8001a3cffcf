// Install mode: the client installs itself for the current user instead of running.
//
// Windows: copies its program file (named by the first command-line argument) into
// %AppData%\.veyra and puts the shortcut "VeyraConnect.lnk" to that copy on the user's
// desktop, through PowerShell and the WScript.Shell COM object. A shortcut that cannot be
// made is a warning, not a failure.
//
// Linux: the same two steps in Linux terms: the program file (/proc/self/exe) is copied
// into $XDG_DATA_HOME/veyra (~/.local/share/veyra), with the application icon beside it,
// and a desktop entry "veyra-connect.desktop" goes into the user's applications folder
// ($XDG_DATA_HOME/applications), where desktops list it. Folder and program are made
// 0755: a copy that runs with administrator rights must not be writable by others.
//
// installVeyraConnect finds the folders and copies the program; InstallApplication makes
// sure of the folder and the copy and creates the shortcut. Both log as they go and
// return the first error met; whatever was created before it stays.
//
// Thread safety: the start-up thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace veyra::install {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct CommandOutput {
  Status status = Ok();  // the start failure or "exit status N"
  std::string output;    // standard output and standard error together
};
// Runs program (looked up on PATH) with args and waits for it.
using CommandRunner =
    std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)>;

struct InstallContext {
  EnvLookup env;
  std::string program;               // the program file to install
  CommandRunner run;                 // the system's when empty
  std::span<const uint8_t> iconPng;  // Linux: the desktop entry's icon
};

// The process's own: its environment, its program file (Windows: the first command-line
// argument as it was given; Linux: the file /proc/self/exe names), the system's runner.
InstallContext ProcessInstallContext(const char* argv0);

Status installVeyraConnect(const InstallContext& ctx);
Status InstallApplication(const std::string& appDir, const std::string& exePath,
                          const InstallContext& ctx);

// Runs a program as the Windows installer does (PATH lookup that never takes a program
// from the current folder; output collected). Windows only; Linux reports an error.
CommandOutput RunCollectingOutput(const std::string& program, const std::vector<std::string>& args);

// The texts, kept apart so that they can be checked on either platform.
namespace text {

// A PowerShell single-quoted string: every quote character inside is doubled (PowerShell
// takes the typographic single quotes U+2018..U+201B as quotes too).
std::string PowerShellQuote(std::string_view s);
// The six statements that make and save the shortcut.
std::string ShortcutCommand(const std::string& shortcut, const std::string& exePath,
                            const std::string& appDir);
// The last element of a Windows path ("\" and "/" both separate; "C:" is dropped).
std::string WindowsBase(std::string_view path);
// a joined with b by "\" (forward slashes become backslashes).
std::string WindowsJoin(std::string_view a, std::string_view b);
// %USERPROFILE%\Desktop, or %HOMEDRIVE%%HOMEPATH%\Desktop when USERPROFILE is empty.
std::string WindowsDesktop(const EnvLookup& env);

// The desktop entry for the installed program.
std::string DesktopEntry(const std::string& exePath, const std::string& appDir,
                         const std::string& iconPath);
// A path as one argument of a desktop entry's Exec key.
std::string DesktopExecQuote(std::string_view path);

}  // namespace text
}  // namespace veyra::install
