// A build without the window toolkit: start-up ends after the tunnel session exists.
#include "client/application/window/desktop.h"

namespace veyra::app {

void LoadPictures() {}

void WireDesktop(client::StartupHooks&, ClientSource, SysTrayFactory) {}

SysTrayFactory NewSysTrayFactory() { return {}; }

void ShowWindow() {}

}  // namespace veyra::app
