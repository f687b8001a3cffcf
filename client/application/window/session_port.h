// What the desktop window needs of the tunnel session: the state it shows on every frame,
// the two actions of the connect button and the redraw hook. The program hands the
// window its real VeyraClient through ClientSession (client_session.h); tests of the
// controller give the application a scripted session instead.
//
// Thread safety: every member may be called from any thread, also while Connect runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/connector.h"
#include "client/core/link_quality.h"
#include "shared/base/error.h"

namespace veyra::app {

// One frame's view of the session, read in one go.
struct SessionView {
  bool connected = false;
  // A Connect is under way (before the session is first up).
  bool connecting = false;
  // The session was lost and is being re-dialled (adapter and routes kept); the attempt
  // under way, from 1.
  bool reconnecting = false;
  int reconnectAttempt = 0;
  std::string ip = "N/A";  // the assigned address, "N/A" without connection or address
  std::string ping = "--";
  std::string receive = "0 B";
  std::string send = "0 B";
  // The link's newest latency (ms), the transport's smoothed round trip or the Ping's;
  // -1: none yet.
  int32_t latencyMs = -1;
  // The link's last 120 seconds, oldest first, and its figures over the last 60 seconds
  // (kept after the session ends, until the next Connect); linkVersion moves with them.
  std::vector<core::LinkSample> link;
  core::LinkFigures link60;
  uint64_t linkVersion = 0;
};

using core::ConnectOutcome;

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Whether there is a session to disconnect: up, or lost and being re-dialled.
  virtual bool IsConnected() const = 0;
  // Connected flag, address, ping and counters of the current connection (the shared
  // all-zero record when there is none).
  virtual SessionView View() const = 0;
  // Called after every change the window should show (after each ping).
  virtual void SetUpdateCallback(std::function<void()> callback) = 0;
  // Called when a session ends for good on its own (the adapter failed), with why.
  virtual void SetFailureCallback(std::function<void(const Error&)> /*callback*/) {}
  // Resolves endpoint ("host:port") and connects, with the controller's log lines.
  virtual ConnectOutcome Connect(std::string_view endpoint) = 0;
  // Closes the session with the controller's log lines; Close's error, if any.
  virtual std::optional<Error> Disconnect() = 0;
  // Closes the session (the application's Close); the result is not looked at.
  virtual void Close() = 0;
};

}  // namespace veyra::app
