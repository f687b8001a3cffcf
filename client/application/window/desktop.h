// The desktop application's part in start-up: the steps main wires into the start-up
// sequence (newApplication, initialize, openWindow, blockForever) and the decoding of the
// built-in pictures before start-up proper. A build without the window toolkit (the
// cross-compiled Windows check build) leaves the hooks empty and decodes nothing.
//
// Thread safety: main thread only, in start-up order.
#pragma once

#include <functional>

#include "client/application/tray/systray.h"
#include "client/core/client.h"
#include "client/startup.h"

namespace veyra::app {

// Decodes the built-in pictures; a broken build ends here (exit code 2).
void LoadPictures();

// The process's tunnel session, once start-up's newClient step made it (null before).
using ClientSource = std::function<core::VeyraClient*()>;

// Fills the application's hooks: newApplication (for the client that `client` gives at
// that step; an error without one), initialize, openWindow and blockForever (the window
// loop on the main task). tray: makes the tray in initialize (empty: no tray, and closing
// the window ends the process).
void WireDesktop(client::StartupHooks& hooks, ClientSource client, SysTrayFactory tray);

// The tray of this build: the platform's tray over the application's OpenWindow,
// disconnectFromConn and Close, with the program's icon (empty without the window).
SysTrayFactory NewSysTrayFactory();

// Opens or raises the application's window (the single-instance guard's signal); nothing
// before the application exists or without the window. Any thread.
void ShowWindow();

}  // namespace veyra::app
