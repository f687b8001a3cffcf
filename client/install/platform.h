// The steps of install mode that differ from one system to the other. install.cpp runs
// them in the same order on both (install_linux.cpp and install_windows.cpp hold them);
// file errors name the operation and the path ("open <path>: <system text>").
//
// Thread safety: the start-up thread only.
#pragma once

#include <string>

#include "client/install/install.h"
#include "shared/base/error.h"

namespace veyra::install::platform {

// "Linux" or "Windows", as the log names the installation.
extern const char* const kSystemName;

// The folder the program's own folder goes into: $XDG_DATA_HOME (absolute) or
// ~/.local/share on Linux, %AppData% on Windows. The error names what is not defined.
Result<std::string> DataDir(const EnvLookup& env);
// The program's own folder in it: "veyra" on Linux, ".veyra" on Windows.
std::string AppDir(const std::string& dataDir);
// The path of the last element of `path` inside `dir`.
std::string InDir(const std::string& dir, const std::string& path);

Status MakeDirs(const std::string& path);
Result<std::string> ReadFile(const std::string& path);
// Creates the program file or replaces its contents, runnable.
Status WriteProgram(const std::string& path, const std::string& data);
// Folder and program are readable and runnable by everyone and writable by the owner only
// (Linux: 0755; on Windows this only clears the read-only attribute).
Status OpenToRun(const std::string& path);

// The desktop entry (Linux) or desktop shortcut (Windows) of the installed program. A
// failure is logged as a warning: it does not fail the installation.
void AddLauncher(const std::string& appDir, const std::string& exePath, const InstallContext& ctx);

}  // namespace veyra::install::platform
