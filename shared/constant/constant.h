// Sentinel errors shared by the tunnel session and the connection controller.
#pragma once

#include "shared/base/error.h"

namespace veyra::constant {

// "failed to establish session, after 3 retries"; returned by VeyraClient::Connect when
// every attempt failed and compared by identity.
const Error& ErrSessionRetriesExhausted();

inline constexpr int kConnectAttempts = 3;

}  // namespace veyra::constant
