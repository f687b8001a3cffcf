#include "client/headless/headless.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <thread>

#include "client/core/client.h"
#include "client/core/connector.h"
#include "client/headless/stop_signals.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::headless {

namespace {

// How often the state is looked at: often while it is about to change, less often once
// the session is up (a connected client that idles should sleep; a lost session still
// shows within a fifth of a second).
constexpr std::chrono::milliseconds kPoll{50};
constexpr std::chrono::milliseconds kSteadyPoll{200};

const char* stateName(bool connectDone, bool connected, bool reconnecting = false) {
  if (connected) return "CONNECTED";
  if (reconnecting) return "RECONNECTING";
  return connectDone ? "DISCONNECTED" : "CONNECTING...";
}

void printStatus(const core::VeyraClient& client, const char* state) {
  auto conn = client.CurrentConnection();
  const core::Stats& stats = conn ? static_cast<const core::Stats&>(*conn) : core::ZeroStats();
  uint64_t retrans = 0;
  uint64_t rebuilt = 0;
  if (conn) {
    const auto t = conn->TransportStats();
    retrans = t.retrans_timeout + t.retrans_fast;
    rebuilt = t.fec_rebuilt;
  }
  // The link's figures over its last ten seconds (kept, greyed in the window, after the
  // session ended).
  const core::LinkFigures link = client.Link().Figures(core::LinkQuality::kShortWindow);
  log::Infof(
      "[HEADLESS] Status: state={} ip={} ping={} received={} sent={} retransmissions={} "
      "fec_rebuilt={} {}",
      state, client.GetIP(), stats.GetPing(), stats.GetReceive(), stats.GetSend(), retrans, rebuilt,
      core::LinkStatusFields(link));
}

}  // namespace

int RunHeadless(const Options& options, core::TunnelFactory newTunnel) {
  Signal stop;
  auto signals = StopOnSignals::Install(stop);
  if (!signals) log::Warnf("[HEADLESS] Stop signals not handled: {}", signals.error());

  auto [root, cancel] = Context::WithCancel(Context::Background());
  core::ClientOptions clientOptions = options.client;
  clientOptions.reconnect = options.reconnect;
  core::VeyraClient client(root, std::move(newTunnel), clientOptions);

  // The loop looks at the state a few times a second; a re-dial can be over between two
  // looks, so the update callback latches that the session went to reconnecting and the
  // RECONNECTING line is never lost.
  std::atomic<bool> sawReconnecting{false};
  client.SetUpdateCallback([&client, &sawReconnecting] {
    if (client.State() == core::SessionState::kReconnecting) {
      sawReconnecting.store(true, std::memory_order_release);
    }
  });

  const char* last = stateName(false, false);
  log::Infof("[HEADLESS] State: {}", last);
  std::atomic<bool> connectDone{false};
  core::ConnectOutcome outcome;
  std::thread connector([&] {
    SetThreadName("connector");
    outcome = core::ConnectToServer(client, options.endpoint);
    connectDone.store(true, std::memory_order_release);
  });

  auto nextStatus = Clock::now() + options.statusInterval;
  bool stopped = false;
  int code = 0;
  for (;;) {
    const auto poll = std::string_view(last) == "CONNECTED" ? kSteadyPoll : kPoll;
    if (SelectUntil({&stop}, std::min(Clock::now() + poll, nextStatus)) == 0) {
      stopped = true;
      break;
    }
    const bool done = connectDone.load(std::memory_order_acquire);
    // The session counts as connected from its first attempt on (the window shows that);
    // scripts wait for this line before they use the tunnel, so it waits for the whole
    // connect: the handshake, the adapter and its routes.
    // A re-dial's connection is open before its Accept: CONNECTED waits for the session.
    const bool connected = done && outcome.ok() && client.IsConnected() &&
                           client.State() != core::SessionState::kReconnecting;
    // A lost session counts as reconnecting from the moment its connection closed until
    // the client gives it up (state idle: the adapter failed, or reconnect is off).
    const bool reconnecting = done && outcome.ok() && !connected && options.reconnect &&
                              client.State() != core::SessionState::kIdle;
    const char* state = stateName(done, connected, reconnecting);
    const char* reconnectingName = stateName(true, false, true);
    // Taken on every turn: a latch from an attempt this loop saw itself is spent here.
    if (sawReconnecting.exchange(false, std::memory_order_acq_rel) &&
        std::string_view(last) == "CONNECTED" && std::string_view(state) == "CONNECTED") {
      log::Infof("[HEADLESS] State: {}", reconnectingName);
      last = reconnectingName;
    }
    if (state != last) {
      log::Infof("[HEADLESS] State: {}", state);
      last = state;
    }
    if (Clock::now() >= nextStatus) {
      printStatus(client, state);
      nextStatus += options.statusInterval;
      if (nextStatus < Clock::now()) nextStatus = Clock::now() + options.statusInterval;
    }
    if (done && !outcome.ok()) {
      code = kExitConnectFailed;
      break;
    }
    if (done && !connected && !reconnecting) {
      code = kExitSessionLost;
      break;
    }
  }

  if (stopped) {
    // Ends a connect still under way before closing, so that no attempt starts afterwards.
    cancel();
    (void)core::DisconnectFromServer(client);
  }
  connector.join();
  (void)client.Close();
  client.SetUpdateCallback({});
  if (last != stateName(true, false)) log::Infof("[HEADLESS] State: {}", stateName(true, false));
  if (code == kExitConnectFailed) log::Errorf("[HEADLESS] {}", outcome.UserText());
  if (code == kExitSessionLost) {
    if (auto why = client.LastFailure()) {
      log::Errorf("[HEADLESS] The session ended: {}", *why);
    } else {
      log::Warnf("[HEADLESS] The session ended.");
    }
  }
  return code;
}

}  // namespace veyra::headless
