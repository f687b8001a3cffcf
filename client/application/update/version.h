// The update check: at every normal start the client asks the version service (HTTP GET
// http://<server host>:7001/version, 5 s for the whole exchange) which version is
// current. Any other version than its own, byte for byte, gets the warning box naming it
// and the download site, and the process ends with exit code 0 once the box is closed. A
// check that fails only logs a warning; the client then starts as usual.
//
// The reply is read as far as its first JSON value, which must be an object; its key
// "version" is matched without regard to letter case, a missing key or a null value
// counts as "", anything but a string is a decoding error.
//
// Thread safety: runs on the start-up thread; the functions keep no state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/constant/version.h"

namespace veyra::app {

inline constexpr std::string_view kCurrentVersion = constant::kVersion;

// A reply whose first JSON value is longer than this is not a version reply.
inline constexpr size_t kMaxVersionReply = 64 * 1024;

struct UpdateCheckOptions {
  std::string url;           // the version service
  std::string downloadSite;  // named in the update notice
  std::chrono::milliseconds timeout{5000};
  // Ends the process after the notice; empty: exit code 0 at once, nothing else runs.
  std::function<void()> endProcess;
};

enum class UpdateResult { kUpToDate, kCheckFailed, kNewVersion };

// The whole check with its log lines and the notice. Returns only when the process goes
// on (endProcess returned, in tests).
UpdateResult CheckForUpdates(const UpdateCheckOptions& options);

// The version named by a reply body: decodes its first JSON value. Errors name what was
// wrong ("EOF" for an empty body).
Result<std::string> decodeVersionReply(std::string_view body);

// Whether body already holds a complete first JSON value or can never become one, so that
// reading more is pointless.
bool versionReplySettled(std::string_view body);

}  // namespace veyra::app
