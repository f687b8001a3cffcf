// The connection controller: turns the connect button's (and the tray's) requests into
// calls on the tunnel session and failures into message boxes. Runs off the event loop,
// so the window keeps drawing while a connection is set up; clears `connecting` on every
// way out.
#include "client/application/window/app.h"
#include "client/box/box.h"
#include "client/settings.h"

namespace veyra::app {
namespace {

// Clears the flag when the action ends, however it ends.
struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag = false; }
};

}  // namespace

void VeyraApplication::connectToVeyra() {
  ClearOnExit clear{connecting_};
  const ConnectOutcome out = session_.Connect(settings::Current().ServerEndpoint());
  if (out.failure == ConnectOutcome::Failure::kNone) return;
  // Resolve and retry failures get their own words; anything else is shown as it is.
  if (out.failure == ConnectOutcome::Failure::kOther) {
    box::Exception(out.error.value_or(Error("unknown error")));
  } else {
    box::Errorf("{}", out.UserText());
  }
}

void VeyraApplication::disconnectFromConn() {
  ClearOnExit clear{connecting_};
  if (std::optional<Error> err = session_.Disconnect()) {
    box::Errorf("Error during disconnect: {}", *err);
  }
}

}  // namespace veyra::app
