/*
 * Creates a kernel TUN device from a sanitised name and serves packets from its non-blocking
 * descriptor, with an eventfd used only to wake sleepers on Close. Each public call except GetFD
 * first goes through enter, which fails once closed_ is set, and calls that touch the descriptor
 * stay counted through an Inside guard until they return. Read and WaitReadable sleep in
 * waitInside's poll over both descriptors. Close sets closed_, signals the eventfd, waits on idle_
 * until active_ is zero, and only then closes both descriptors.
 */
#include "adapter/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veyra::adapter {

namespace {

constexpr uint64_t kIfTypePropVirtual = 53;

Error sysError(int err, std::string_view what) {
  return Error::Wrap(Error(std::strerror(err)), what);
}

bool keptAsIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

const Error& ErrTunClosed() { return Sentinel<"tun device is closed">(); }

const Error& ErrEmptyPacket() { return Sentinel<"packet cannot be empty">(); }

std::string SanitizeInterfaceName(std::string_view name) {
  constexpr size_t kMaxName = IFNAMSIZ - 1;
  std::string out;
  for (char c : name) {
    // Stops after 15 output bytes; each input byte yields exactly one output byte, so a 20-byte
    // name keeps only its first 15 bytes, each processed.
    if (out.size() == kMaxName) break;
    // Only the very first output byte is tested: "-a-b" becomes "_a-b".
    const bool leading = out.empty() && (c == '-' || c == '.');
    out += keptAsIs(c) && !leading ? c : '_';
  }
  // Reached only for an empty input, since any non-empty input yields at least one byte; a '%' in
  // the input is always replaced, so only this default carries the kernel's number template.
  if (out.empty()) out = "veyra%d";
  return out;
}

Result<std::unique_ptr<TunDevice>> TunDevice::Create(std::string_view name, const GUID& guid) {
  const std::string wanted = SanitizeInterfaceName(name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(sysError(errno, "open /dev/net/tun"));

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // wanted has at most 15 bytes and ifr is zeroed, so ifr_name keeps its terminating zero.
  std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return Fail(sysError(err, "TUNSETIFF " + wanted));
  }
  // TUNSETIFF writes back the name the kernel actually used, for example the default template with
  // its number filled in, which can differ from wanted.
  const std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  const unsigned ifindex = ::if_nametoindex(actual.c_str());
  if (ifindex == 0) {
    const int err = errno;
    ::close(fd);
    return Fail(sysError(err, "if_nametoindex " + actual));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(sysError(err, "eventfd"));
  }
  return std::unique_ptr<TunDevice>(
      new TunDevice(fd, wake, actual, static_cast<int>(ifindex), guid));
}

TunDevice::TunDevice(int fd, int wake_fd, std::string name, int ifindex, const GUID& guid)
    : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), ifindex_(ifindex), guid_(guid) {}

TunDevice::~TunDevice() { (void)Close(); }

// Counts a call as inside the device under mu_. Once closed_ is set, no call can enter, so the
// active_ count that Close waits on can only fall.
bool TunDevice::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void TunDevice::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

Status TunDevice::Close() {
  {
    std::lock_guard lock(mu_);
    // A second or later Close returns Ok at once, even while the first is still waiting for calls
    // to leave.
    if (closed_) return Ok();
    closed_ = true;
  }
  // Wake every Read in poll(); the counter stays non-zero, so the eventfd stays readable
  // for any Read that has not reached poll() yet.
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(mu_);
    // Blocks until every Read, Write, TryRead and WaitReadable that entered has left through its
    // Inside guard.
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  // Nobody is inside the device any more: closing the descriptor removes the device.
  ::close(fd_);
  ::close(wake_fd_);
  return Ok();
}

Result<GUID> TunDevice::GetAdapterGUID() {
  if (!enter()) return Fail(ErrTunClosed());
  leave();
  return guid_;
}

Result<int> TunDevice::GetAdapterIndex() {
  if (!enter()) return Fail(ErrTunClosed());
  leave();
  return ifindex_;
}

Result<LUID> TunDevice::GetAdapterLUID() {
  if (!enter()) return Fail(ErrTunClosed());
  leave();
  // Example: ifindex 7 gives 53<<48 | 7<<24 = 0x0035000007000000; the mask keeps only 24 bits of
  // the index.
  return NewLUID(kIfTypePropVirtual << 48 | (static_cast<uint64_t>(ifindex_) & 0xffffff) << 24);
}

Result<std::string> TunDevice::GetAdapterName() {
  if (!enter()) return Fail(ErrTunClosed());
  leave();
  return name_;
}

std::optional<NativeHandle> TunDevice::GetFD() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  return fd_;
}

Result<size_t> TunDevice::Read(std::span<uint8_t> buf) {
  if (!enter()) return Fail(ErrTunClosed());
  const Inside inside{this};

  // The read comes first: under a stream of packets one is usually queued already, and
  // the poll (a second system call per packet) is only needed to sleep. Right after a
  // read that found the queue empty (the reader's last look at the end of a burst), a
  // second look would find it empty again: the poll comes first then.
  if (found_empty_.load(std::memory_order_relaxed)) {
    // When the hint says the queue was just found empty, Read sleeps first. A failure here,
    // including ErrTunClosed from the eventfd, ends the Read.
    if (auto st = waitInside(); !st) return Fail(st.error());
  }
  for (;;) {
    auto n = readInside(buf);
    // An error or a packet ends the loop. A result of 0 means the queue was empty (EAGAIN), so
    // Read sleeps until poll reports the device readable, then reads again.
    if (!n || *n > 0) return n;
    if (auto st = waitInside(); !st) return Fail(st.error());
  }
}

Status TunDevice::WaitReadable() {
  if (!enter()) return Fail(ErrTunClosed());
  const Inside inside{this};
  return waitInside();
}

Status TunDevice::waitInside() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(errno, "poll"));
    }
    // The eventfd is tested first, so once Close has begun it wins even over a queued packet.
    if (p[1].revents != 0) return Fail(ErrTunClosed());
    if (p[0].revents & (POLLERR | POLLNVAL)) return Fail(Error("tun device failed"));
    if (p[0].revents & (POLLIN | POLLHUP)) return Ok();
  }
}

Result<size_t> TunDevice::TryRead(std::span<uint8_t> buf) {
  if (!enter()) return Fail(ErrTunClosed());
  const Inside inside{this};
  return readInside(buf);
}

Result<size_t> TunDevice::readInside(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      found_empty_.store(false, std::memory_order_relaxed);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    // With O_NONBLOCK an empty queue gives EAGAIN, which is reported as 0 bytes.
    if (errno == EAGAIN) {
      found_empty_.store(true, std::memory_order_relaxed);
      return size_t{0};
    }
    return Fail(sysError(errno, "read " + name_));
  }
}

Result<size_t> TunDevice::Write(std::span<const uint8_t> packet) {
  if (!enter()) return Fail(ErrTunClosed());
  const Inside inside{this};
  if (packet.empty()) return Fail(ErrEmptyPacket());
  for (;;) {
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(sysError(errno, "write " + name_));
  }
}

}  // namespace veyra::adapter
