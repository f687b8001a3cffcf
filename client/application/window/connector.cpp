// The connection controller: turns the connect button's (and the tray's) requests into
// calls on the tunnel session and failures into message boxes. Runs off the event loop,
// so the window keeps drawing while a connection is set up; clears `connecting` on every
// way out, and asks for a frame when it does.
#include <thread>

#include "client/application/window/app.h"
#include "client/box/box.h"
#include "client/settings.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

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

void VeyraApplication::onConnectButtonClicked() {
  if (session_.IsConnected()) {
    log::Infof("[APP-UI] Disconnect button clicked.");
    connecting_ = true;
    Invalidate();
    std::thread([this] {
      SetThreadName("connector");
      disconnectFromConn();
    }).detach();
  } else if (!connecting_.load()) {
    log::Infof("[APP-UI] Connect button clicked.");
    connecting_ = true;
    Invalidate();
    std::thread([this] {
      SetThreadName("connector");
      connectToVeyra();
    }).detach();
  }
  // Otherwise an action is under way: the click is ignored, and nothing is logged.
}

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
