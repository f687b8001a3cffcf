// Windows details of the command runner and the resolver-cache flush, open to tests.
//
// Windows only. Pure functions, or as FlushDNS; thread safe.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace veyra::utils {

// FlushDNS with a given DnsFlushResolverCache: null stands for a system that lacks it.
// A false result is "failed to flush dns cache via native api".
Status FlushDNSWith(BOOL(WINAPI* flush)());

}  // namespace veyra::utils
