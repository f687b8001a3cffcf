// The command runner: starts a system program as a child process and reports its failure.
//
// The program is looked up on the search path (PATH) and its arguments are handed over
// unchanged, each as one argument: no shell ever sees them, so no argument can change what
// runs. The child's standard input is the null device; its standard output and standard
// error are read to the end and thrown away.
//
// Windows: the program is started by its full path with CreateProcess, its window hidden
// (SW_HIDE); the command line quotes each argument by the rules the child's runtime reads
// back (exec_windows.h), and the child inherits only its three standard handles. PATH
// entries are searched for the name with the extensions of PATHEXT that name programs
// (.com, .exe); batch files, which cmd.exe would run, are never started, and the current
// folder is not searched.
//
// Thread safety: every function may be called from any thread; each call blocks its caller
// until the child has exited.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace veyra::utils {

// Runs program with args and waits for it. Logs DEBUG "Running command: %s %s" first.
// A child that cannot be started is an error (`exec: "x": executable file not found in
// $PATH` - `%PATH%` on Windows - or "fork/exec <path>: <the system's text>"); one that
// exits with a status other than 0 is the error "exit status N" (on Linux "signal:
// <name>" when a signal ended it).
Status ExecCommand(std::string_view program, const std::vector<std::string>& args);

// "program arg1 arg2": the words of the debug line, joined by single blanks.
std::string CommandLineText(std::string_view program, const std::vector<std::string>& args);

// The full path of program as the runner would start it; nullopt when it is not found.
// A name that contains a path separator is taken as it is (on Windows with a program
// extension added when it has none).
std::optional<std::string> LookPath(std::string_view program);

}  // namespace veyra::utils
