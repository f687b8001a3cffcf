// The connection controller: turns the connect button's (and the tray's) requests into
// calls on the tunnel session and failures into message boxes. Runs off the event loop,
// so the window keeps drawing while a connection is set up; clears `connecting` on every
// way out, and asks for a frame when it does.
#include "client/application/window/app.h"
#include "client/box/box.h"
#include "client/settings.h"

namespace veyra::app {
namespace {

// Clears the flag once the action has ended, however it ends, and asks the window for a
// frame so the button leaves its connecting state at once (not at the next mouse move).
// Done early on purpose: a failure box comes after it, so the panel behind the box already
// shows the new state.
class ClearOnExit {
 public:
  explicit ClearOnExit(VeyraApplication& app, std::atomic<bool>& flag) : app_(app), flag_(flag) {}
  ~ClearOnExit() { Now(); }
  void Now() {
    if (done_) return;
    done_ = true;
    flag_ = false;
    app_.Invalidate();
  }

 private:
  VeyraApplication& app_;
  std::atomic<bool>& flag_;
  bool done_ = false;
};

}  // namespace

void VeyraApplication::connectToVeyra() {
  ClearOnExit clear{*this, connecting_};
  const ConnectOutcome out = session_.Connect(settings::Current().ServerEndpoint());
  clear.Now();
  if (out.failure == ConnectOutcome::Failure::kNone) return;
  // Disconnect pressed while connecting (or the program ending): nothing to report.
  if (out.failure == ConnectOutcome::Failure::kCanceled) return;
  // Resolve and retry failures get their own words; anything else is shown as it is.
  if (out.failure == ConnectOutcome::Failure::kOther) {
    box::Exception(out.error.value_or(Error("unknown error")));
  } else {
    box::Errorf("{}", out.UserText());
  }
}

void VeyraApplication::disconnectFromConn() {
  ClearOnExit clear{*this, connecting_};
  std::optional<Error> err = session_.Disconnect();
  clear.Now();
  if (err) {
    box::Errorf("Error during disconnect: {}", *err);
  }
}

}  // namespace veyra::app
