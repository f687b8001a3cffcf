#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapter/wintun/wintun.h"
#include "client/process_init.h"

namespace veyra::client {

namespace {

// Runs while the process initialises, before main: the Wintun library goes on disk and is
// loaded at every start, whatever the mode. Without it no tunnel can ever come up, so a
// failure ends the process here, before anything is shown.
const bool kWintunPlaced = [] {
  if (const Status st = adapter::wintun::ensureDLL(); !st) {
    const std::string line = st.error().Text() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  return true;
}();

}  // namespace

std::vector<std::string> ProcessInitNotices() {
  std::vector<std::string> notices;
  if (kWintunPlaced && adapter::wintun::HeldLibraryIsStandIn()) {
    notices.push_back(
        "This build holds the test stand-in of wintun.dll, not the Wintun driver's library: "
        "it creates no real network adapter.");
  }
  return notices;
}

}  // namespace veyra::client
