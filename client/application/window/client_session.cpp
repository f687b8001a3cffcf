#include "client/application/window/client_session.h"

#include "client/core/stats.h"

namespace veyra::app {

SessionView ClientSession::View() const {
  SessionView v;
  // A re-dial's connection is open before its Accept: not connected until the session is.
  v.reconnecting = client_.State() == core::SessionState::kReconnecting;
  v.connected = client_.IsConnected() && !v.reconnecting;
  if (v.reconnecting) v.reconnectAttempt = client_.ReconnectAttempt();
  // The latest connection stays after a disconnect, so the card keeps its address and
  // totals until the next attempt replaces it.
  const std::shared_ptr<core::VeyraConnection> conn = client_.CurrentConnection();
  const core::Stats& stats = conn ? static_cast<const core::Stats&>(*conn) : core::ZeroStats();
  if (conn) {
    const IP ip = conn->IPAddress();
    if (!ip.Empty()) v.ip = ip.String();
  }
  v.ping = stats.GetPing();
  v.receive = stats.GetReceive();
  v.send = stats.GetSend();
  v.connecting = client_.State() == core::SessionState::kConnecting;
  const core::LinkQuality& link = client_.Link();
  v.linkVersion = link.Version();
  v.link = link.Samples();
  v.link60 = link.Figures(core::LinkQuality::kLongWindow);
  v.latencyMs = link.Figures(core::LinkQuality::kShortWindow).latencyMs;
  if (v.latencyMs < 0 && stats.PingNanos() > 0) {
    v.latencyMs = static_cast<int32_t>(stats.PingNanos() / 1'000'000);
  }
  return v;
}

void ClientSession::SetUpdateCallback(std::function<void()> callback) {
  client_.SetUpdateCallback(std::move(callback));
}

void ClientSession::SetFailureCallback(std::function<void(const Error&)> callback) {
  client_.SetFailureCallback(std::move(callback));
}

ConnectOutcome ClientSession::Connect(std::string_view endpoint) {
  return core::ConnectToServer(client_, endpoint);
}

std::optional<Error> ClientSession::Disconnect() { return core::DisconnectFromServer(client_); }

void ClientSession::Close() { (void)client_.Close(); }

}  // namespace veyra::app
