// The connection controller's steps without any user interface: resolve the server's
// endpoint and connect, or close the session, with the controller's log lines. The
// window's controller shows its message boxes from the outcome; headless mode prints it.
//
// Thread safety: both run on their caller's thread (the controller's task) and call only
// the client's thread-safe operations.
#pragma once

#include <optional>
#include <string_view>

#include "client/core/client.h"
#include "shared/base/error.h"

namespace veyra::core {

struct ConnectOutcome {
  enum class Failure {
    kNone,              // connected
    kResolve,           // the endpoint could not be resolved; Connect was not called
    kRetriesExhausted,  // every attempt failed (constant::ErrSessionRetriesExhausted)
    kOther,             // anything else: the root context ended
  };
  Failure failure = Failure::kNone;
  std::optional<Error> error;

  bool ok() const { return failure == Failure::kNone; }
  // The text the user is shown for a failure: "Error: failed to resolve address: <error>",
  // "Connection failed: <error>", or the error's own text.
  std::string UserText() const;
};

// Logs "[CONNECTOR] Starting connection process to <endpoint>", resolves endpoint
// ("host:port", UDP, IPv4 preferred) and calls client.Connect with it. Failures are logged
// ("[CONNECTOR] Failed to resolve server address: <error>", "[CONNECTOR] Client connection
// failed: <error>") and classified; success logs "[CONNECTOR] Connection process completed
// successfully.".
ConnectOutcome ConnectToServer(VeyraClient& client, std::string_view endpoint);

// Logs "[CONNECTOR] Starting disconnection process.", closes the client and logs
// "[CONNECTOR] Disconnection process completed." (after "[CONNECTOR] Error during client
// close: <error>" when Close reported an error). Returns Close's error, if any.
std::optional<Error> DisconnectFromServer(VeyraClient& client);

}  // namespace veyra::core
