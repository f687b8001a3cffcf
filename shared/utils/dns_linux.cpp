#include "shared/utils/dns.h"
#include "shared/utils/exec.h"

namespace veyra::utils {

Status FlushDNS() {
  // systemd-resolved keeps the only system-wide cache a desktop usually has; without its
  // tool there is nothing we know how to flush.
  if (!LookPath("resolvectl")) return Fail("no resolver cache to flush: resolvectl not found");
  return ExecCommand("resolvectl", {"flush-caches"});
}

}  // namespace veyra::utils
