// The connection controller: turns the connect button's (and the tray's) requests into
// calls on the tunnel session and failures into message boxes. Runs off the event loop,
// so the window keeps drawing while a connection is set up; clears `connecting` on every
// way out.
#include "client/application/app.h"
#include "client/box/box.h"
#include "client/settings.h"
#include "shared/log/log.h"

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
  const std::string endpoint = settings::Current().ServerEndpoint();
  if (session_ == nullptr) {
    log::Infof("[CONNECTOR] Starting connection process to {}", endpoint);
    log::Errorf("[CONNECTOR] Client connection failed: {}", "no tunnel session in this build");
    box::Errorf("Connection failed: {}", "no tunnel session in this build");
    return;
  }
  const ConnectOutcome out = session_->Connect(endpoint);
  const Error err = out.error.value_or(Error("unknown error"));
  switch (out.failure) {
    case ConnectOutcome::Failure::kNone:
      return;
    case ConnectOutcome::Failure::kResolve:
      box::Errorf("Error: failed to resolve address: {}", err);
      return;
    case ConnectOutcome::Failure::kRetriesExhausted:
      box::Errorf("Connection failed: {}", err);
      return;
    case ConnectOutcome::Failure::kOther:
      box::Exception(err);
      return;
  }
}

void VeyraApplication::disconnectFromConn() {
  ClearOnExit clear{connecting_};
  if (session_ == nullptr) {
    log::Infof("[CONNECTOR] Starting disconnection process.");
    log::Infof("[CONNECTOR] Disconnection process completed.");
    return;
  }
  if (std::optional<Error> err = session_->Disconnect()) {
    box::Errorf("Error during disconnect: {}", *err);
  }
}

}  // namespace veyra::app
