// Headless mode: the client without a window, tray or message boxes, for scripts, servers
// and the end-to-end tests. It runs the connection controller's connect (the same steps and
// log lines as the window's), prints every change of the connection state and once a
// second a status line, and ends on SIGINT, SIGTERM or SIGHUP (Ctrl+C on Windows) by closing the
// client, which removes the adapter and its routes.
//
// Lines (through the console log):
//   [HEADLESS] State: CONNECTING... | CONNECTED | RECONNECTING | DISCONNECTED
//              (CONNECTED once the connect has finished: tunnel and routes are up;
//              RECONNECTING while a lost session is re-dialled, adapter and routes kept)
//   [HEADLESS] Status: state=CONNECTED ip=10.8.0.2 ping=12ms received=1.50 KB sent=980 B
//              retransmissions=0 fec_rebuilt=0 loss=0.4% loss_after_fec=0.0% jitter=3ms
//              (the last three over the link's last ten seconds: the peer's datagrams
//              lost on the way in, those still missing after FEC, the round trip's
//              mean deviation; see client/core/link_quality.h)
//   [HEADLESS] <what the window's error box would say>      (a failed connect)
//
// Exit codes: 0 after a stop request; kExitConnectFailed when the connect failed;
// kExitSessionLost when an established session ended without a stop request: with
// reconnect off, when the server disconnected or fell silent; with it on, only when the
// session ended for good (the adapter failed).
//
// Thread safety: RunHeadless runs on the calling thread (the main thread) and starts the
// connector thread beside the session's own threads.
#pragma once

#include <chrono>
#include <string>

#include "client/core/client.h"
#include "client/core/tunnel_factory.h"

namespace veyra::headless {

inline constexpr int kExitConnectFailed = 1;
inline constexpr int kExitSessionLost = 3;

struct Options {
  std::string endpoint;  // "host:port" of the tunnel server
  std::chrono::milliseconds statusInterval{1000};
  bool reconnect = true;  // re-dial a lost session (--no-reconnect turns it off)
  // The session's clocks and intervals (tests); reconnect above wins over its field.
  core::ClientOptions client;
};

// Runs the client until a stop request, a failed connect or the end of the session;
// returns the process's exit code.
int RunHeadless(const Options& options, core::TunnelFactory newTunnel);

}  // namespace veyra::headless
