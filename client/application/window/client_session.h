// The window's view of the real tunnel session: SessionPort over a core::VeyraClient.
// Each frame reads the client's latest connection once (its address and statistics, or
// the shared all-zero record before the first attempt), so a frame never mixes two
// connections' figures; the connect button's actions are the controller's steps of
// client/core/connector.h.
//
// Ownership: borrows the client, which outlives it (both live until the process ends).
// Thread safety: as SessionPort: every member from any thread; the client's operations
// used here are all thread-safe.
#pragma once

#include "client/application/window/session_port.h"
#include "client/core/client.h"

namespace veyra::app {

class ClientSession final : public SessionPort {
 public:
  explicit ClientSession(core::VeyraClient& client) : client_(client) {}

  bool IsConnected() const override {
    return client_.IsConnected() || client_.State() == core::SessionState::kReconnecting;
  }
  SessionView View() const override;
  void SetUpdateCallback(std::function<void()> callback) override;
  void SetFailureCallback(std::function<void(const Error&)> callback) override;
  ConnectOutcome Connect(std::string_view endpoint) override;
  std::optional<Error> Disconnect() override;
  void Close() override;

 private:
  core::VeyraClient& client_;
};

}  // namespace veyra::app
