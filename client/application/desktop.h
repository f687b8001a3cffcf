// The desktop application's part in start-up: the steps main wires into the start-up
// sequence (newApplication, initialize, openWindow, blockForever) and the decoding of the
// built-in pictures before start-up proper. A build without the window toolkit (the
// cross-compiled Windows check build) leaves the hooks empty and decodes nothing.
//
// Thread safety: main thread only, in start-up order.
#pragma once

#include "client/application/session_port.h"
#include "client/application/systray.h"
#include "client/startup.h"

namespace veyra::app {

// Decodes the built-in pictures; a broken build ends here (exit code 2).
void LoadPictures();

// Fills the application's hooks. session: the tunnel session the window shows, which must
// outlive the process's start-up (null: none in this build). tray: the tray factory
// (empty: no tray).
void WireDesktop(client::StartupHooks& hooks, SessionPort* session, SysTrayFactory tray);

}  // namespace veyra::app
