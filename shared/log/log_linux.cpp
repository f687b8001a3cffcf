#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace veyra::log {

void WriteToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no console, closed pipe: the line is lost, the caller goes on
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void ExitFatal() { ::_exit(-2); }

}  // namespace veyra::log
