/*
 * Implements the controller's connect and disconnect steps. ConnectToServer resolves the endpoint,
 * calls the client's Connect and sorts any failure into a ConnectOutcome kind. UserText turns that
 * outcome into the message the user sees. DisconnectFromServer closes the client and returns
 * Close's error.
 */
#include "client/core/connector.h"

#include "shared/constant/constant.h"
#include "shared/log/log.h"
#include "shared/net/net.h"

namespace veyra::core {

std::string ConnectOutcome::UserText() const {
  // A successful outcome carries no error, so it yields an empty string.
  if (!error) return {};
  switch (failure) {
    case Failure::kResolve:
      return fmt::format("Error: failed to resolve address: {}", *error);
    case Failure::kRetriesExhausted:
      return fmt::format("Connection failed: {}", *error);
    // kOther and kCanceled land here and show the error's own text with no prefix.
    default:
      return error->Text();
  }
}

ConnectOutcome ConnectToServer(VeyraClient& client, std::string_view endpoint) {
  log::Infof("[CONNECTOR] Starting connection process to {}", endpoint);
  auto addr = net::ResolveUDPAddr(endpoint);
  if (!addr) {
    log::Errorf("[CONNECTOR] Failed to resolve server address: {}", addr.error());
    // Returning here means Connect is never called for an endpoint that does not resolve.
    return {ConnectOutcome::Failure::kResolve, addr.error()};
  }
  if (auto r = client.Connect(*addr); !r) {
    log::Errorf("[CONNECTOR] Client connection failed: {}", r.error());
    ConnectOutcome::Failure f = ConnectOutcome::Failure::kOther;
    // Retries exhausted is tested before cancellation; an error that matches neither stays kOther.
    if (Is(r.error(), constant::ErrSessionRetriesExhausted())) {
      f = ConnectOutcome::Failure::kRetriesExhausted;
    } else if (Is(r.error(), ErrCanceled())) {
      f = ConnectOutcome::Failure::kCanceled;
    }
    return {f, r.error()};
  }
  log::Infof("[CONNECTOR] Connection process completed successfully.");
  // Empty braces give failure kNone and no error, so ok() is true.
  return {};
}

std::optional<Error> DisconnectFromServer(VeyraClient& client) {
  log::Infof("[CONNECTOR] Starting disconnection process.");
  std::optional<Error> err;
  if (auto r = client.Close(); !r) {
    err = r.error();
    log::Errorf("[CONNECTOR] Error during client close: {}", *err);
  }
  log::Infof("[CONNECTOR] Disconnection process completed.");
  // The completion line is logged even when Close failed; the error only travels back to the
  // caller.
  return err;
}

}  // namespace veyra::core
