#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "adapter/gateway/gateway.h"

namespace veyra::adapter {

Result<IP> discoverGateway(int family) {
  if (family != AF_INET) {
    return Fail(NewError("gateway discovery for address family {} is not supported", family));
  }
  // The routing table of the calling thread's network namespace (thread-self: a thread
  // may have entered another namespace than the process's first thread); only the main
  // table is listed there.
  int fd = ::open("/proc/thread-self/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open("/proc/self/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap(Error(std::strerror(errno)), "open /proc/net/route"));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::Wrap(Error(std::strerror(err)), "read /proc/net/route"));
    }
    break;
  }
  ::close(fd);
  return GatewayFromProcNetRoute(text);
}

}  // namespace veyra::adapter
