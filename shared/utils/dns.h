// Flushes the system's DNS resolver cache.
//
// Windows: DnsFlushResolverCache ("failed to flush dns cache via native api" when it
// reports failure). Linux: `resolvectl flush-caches` through the command runner when
// systemd-resolved's tool is installed; without it there is no system-wide cache to flush
// that we know of, and the call fails with "no resolver cache to flush: resolvectl not
// found".
//
// Thread safety: may be called from any thread.
#pragma once

#include "shared/base/error.h"

namespace veyra::utils {

Status FlushDNS();

}  // namespace veyra::utils
