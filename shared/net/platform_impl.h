// What each system's file of this folder provides to the files that serve both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::net::detail {

// "op: <the system's text for err>" (errno on Linux, a Winsock code on Windows).
Error SysError(std::string_view op, int err);
// A send failure: SysError, with ErrTransientSend() as its cause when err is one of those.
Error SendError(std::string_view op, int err);
// The address a socket is bound to, or with peer its peer's ("getsockname: ..." when
// the system does not say).
Result<UDPAddr> SocketAddr(uintptr_t handle, bool peer);
// Readies the system's sockets (Winsock on Windows) before the first call.
Status StartSockets();
// The reason of a failed getaddrinfo ("no such host" for the names that do not exist).
std::string LookupErrorText(int rc);

}  // namespace veyra::net::detail
