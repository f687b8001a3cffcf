// Winsock helpers shared by the Windows platform files of this folder.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace veyra::net::detail {

// Starts Winsock once per process; every socket call comes after it.
Status EnsureWinsock();
// The system's text for a Winsock or Windows error code, without the trailing period.
std::string SystemText(int err);

}  // namespace veyra::net::detail
