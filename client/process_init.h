// What the program does while the process initialises, before main runs, per OS.
//
// Windows: the Wintun library the program holds is placed under the user's local
// application-data folder and loaded (adapter/wintun ensureDLL), at every start and in
// every mode. When that fails the process ends at once with exit status 2 and the error
// on standard error; no window or message box appears. Linux: nothing.
//
// Thread safety: ProcessInitNotices may be called from any thread after initialisation.
#pragma once

#include <string>
#include <vector>

namespace veyra::client {

// Warnings about this build for the start-up log (none on Linux).
std::vector<std::string> ProcessInitNotices();

}  // namespace veyra::client
