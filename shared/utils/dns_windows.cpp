/*
 * Flushes the resolver cache through DnsFlushResolverCache, bound once from dnsapi.dll; FlushDNS
 * hands the bound function to FlushDNSWith, which reports a null function or a false result.
 */
#include "shared/base/win32.h"
#include "shared/utils/dns.h"
#include "shared/utils/exec_windows.h"

namespace veyra::utils {

namespace {

using FlushFn = BOOL(WINAPI*)();

// Bound at the first flush.
const Result<FlushFn>& dnsFlushResolverCache() {
  // The function-local static runs the lookup once, even across threads, and keeps a failed lookup
  // too, so later calls fail alike without retrying.
  static const Result<FlushFn> bound = []() -> Result<FlushFn> {
    auto p = win32::SystemProc(L"dnsapi.dll", "DnsFlushResolverCache");
    if (!p) return Fail(p.error());
    return reinterpret_cast<FlushFn>(*p);
  }();
  return bound;
}

}  // namespace

Status FlushDNSWith(FlushFn flush) {
  if (flush == nullptr) return Fail("failed to find procedure DnsFlushResolverCache in dnsapi.dll");
  if (!flush()) return Fail("failed to flush dns cache via native api");
  return Ok();
}

Status FlushDNS() {
  const auto& fn = dnsFlushResolverCache();
  if (!fn) return Fail(fn.error());
  return FlushDNSWith(*fn);
}

}  // namespace veyra::utils
