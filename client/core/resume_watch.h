// Watches for the machine's resume from sleep, as the system announces it, so that the
// session probes the server at once instead of waiting out the liveness limit on a path
// that may have died while the machine slept.
//
// Windows: a hidden top-level window on a thread of its own (`powerwatch`) receives
// WM_POWERBROADCAST; PBT_APMRESUMEAUTOMATIC and PBT_APMRESUMESUSPEND count as a resume
// (a resume the user caused brings both). The window exists for the program's whole run,
// in window and headless mode alike: headless mode has no message loop of its own, and
// the window program's loop belongs to the window toolkit. Linux: nothing to watch; the
// session's monitor sees a resume as a jump of the boot-time clock against the steady
// clock, so WatchResume returns no watch.
//
// Ownership and threads: onResume runs on the watch's thread, never after the watch's
// destructor has returned; it must be quick and must not destroy the watch.
#pragma once

#include <functional>
#include <memory>

#include "client/core/network_watch.h"
#include "shared/base/error.h"

namespace veyra::core {

// The class name of the Windows watch's hidden window (tests post to it).
inline constexpr wchar_t kResumeWatchWindowClass[] = L"VeyraConnectResumeWatch";

// Errors (Windows): "failed to register the power notice window: <cause>", "failed to
// create the power notice window: <cause>".
Result<std::unique_ptr<NetworkWatch>> WatchResume(std::function<void()> onResume);

}  // namespace veyra::core
