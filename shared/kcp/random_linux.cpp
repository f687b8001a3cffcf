/*
 * Fills four bytes from getrandom, looping over partial reads and retrying on EINTR; any other
 * failure is returned with the system's error text.
 */
#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "shared/kcp/random.h"

namespace veyra::kcp {

Result<uint32_t> SecureRandomU32() {
  uint8_t b[4];
  size_t got = 0;
  while (got < sizeof(b)) {
    const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      // An interrupted call just resumes at the same offset.
      if (errno == EINTR) continue;
      return Fail(NewError("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace veyra::kcp
