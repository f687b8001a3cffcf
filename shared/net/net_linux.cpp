/*
 * Implements UdpSocket on Linux over a plain UDP descriptor. OpenWith creates and binds it;
 * RecvBatch and SendBatch move up to kMaxBatch datagrams per system call with recvmmsg and
 * sendmmsg, and RecvBatchFor adds a bounded wait with poll. ShutdownRead and Close set read_shut,
 * which RecvBatch checks before and after each recvmmsg to turn a wake-up into ErrClosedConn. The
 * receive scratch lives in Impl because only one thread receives. Send headers are built on each
 * caller's stack, so senders can run in parallel.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "shared/net/net.h"
#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"

namespace veyra::net {

Error detail::SysError(std::string_view op, int err) {
  return NewError("{}: {}", op, std::strerror(err));
}

using detail::SendError;
using detail::SysError;

Status detail::StartSockets() { return Ok(); }

// EAI_NONAME, EAI_NODATA and EAI_FAIL all read "no such host". EAI_SYSTEM carries its reason in
// errno rather than in rc.
std::string detail::LookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return "no such host";
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

struct UdpSocket::Impl {
  int fd = -1;
  int family = AF_INET;
  // Set by ShutdownRead and Close; once it is true, RecvBatch returns ErrClosedConn.
  std::atomic<bool> read_shut{false};
  // Receive-side scratch: one receiving thread per socket.
  mmsghdr rmsgs[kMaxBatch];
  iovec riov[kMaxBatch];
};

UdpSocket::UdpSocket(Family family, std::unique_ptr<Impl> impl)
    : family_(family), impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() { Close(); }

// read_shut is set before closing, so a RecvBatch that wakes or starts afterwards reports
// ErrClosedConn instead of a descriptor error. fd becomes -1, so a second Close, the destructor
// and SendBatch all see the socket as closed.
void UdpSocket::Close() {
  if (!impl_ || impl_->fd < 0) return;
  impl_->read_shut.store(true);
  ::close(impl_->fd);
  impl_->fd = -1;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family, const UDPAddr& local) {
  return OpenWith(family, local, false);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::OpenWith(Family family, const UDPAddr& local,
                                                       bool reuse_port) {
  auto impl = std::make_unique<Impl>();
  impl->family = family == Family::kV4 ? AF_INET : AF_INET6;
  impl->fd = ::socket(impl->family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (impl->fd < 0) return Fail(SysError("socket", errno));
  // Turning IPV6_V6ONLY off lets the IPv6 socket also carry IPv4 as IPv4-mapped addresses; the
  // result is not checked.
  if (family == Family::kDual) {
    int off = 0;
    ::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  // SO_REUSEPORT has to be set before bind for the port to be shared with other sockets that set
  // it.
  if (reuse_port) {
    int on = 1;
    if (::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      const int e = errno;
      ::close(impl->fd);
      return Fail(NewError("listen udp {}: SO_REUSEPORT: {}", local, std::strerror(e)));
    }
  }
  SockAddr sa;
  // Fails when local does not fit the socket's family, such as an IPv6 address for a kV4 socket.
  if (!detail::ToSystem(local, impl->family, &sa)) {
    ::close(impl->fd);
    return Fail(NewError("listen udp {}: address family mismatch", local));
  }
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(sa.raw), sa.len) != 0) {
    const int e = errno;
    ::close(impl->fd);
    impl->fd = -1;
    return Fail(NewError("listen udp {}: bind: {}", local, std::strerror(e)));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(family, std::move(impl)));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const UDPAddr& local) {
  // An IPv4 address gives an IPv4-only socket. An IPv6 or empty address gives a dual-stack socket,
  // so the wildcard accepts both families.
  if (!local.ip.Empty() && local.ip.IsV4()) return Open(Family::kV4, local);
  return Open(Family::kDual, local);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::ListenShared(const UDPAddr& local) {
  if (!local.ip.Empty() && local.ip.IsV4()) return OpenWith(Family::kV4, local, true);
  return OpenWith(Family::kDual, local, true);
}

Result<UDPAddr> detail::SocketAddr(uintptr_t handle, bool peer) {
  const int fd = static_cast<int>(handle);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) {
    return Fail(SysError(peer ? "getpeername" : "getsockname", errno));
  }
  return ToUDP(FromSystem(sa, len));
}

Result<UDPAddr> UdpSocket::LocalAddr() const {
  return detail::SocketAddr(static_cast<uintptr_t>(impl_->fd), false);
}

namespace {

// The forcing option needs CAP_NET_ADMIN. When it fails, the plain option is tried, and the error
// reported is the errno of that second call.
Status SetBuffer(int fd, int opt, int force_opt, int bytes, std::string_view name) {
  // A privileged process may exceed the system's limit (rmem_max / wmem_max); others
  // get what the limit allows, which setsockopt grants silently.
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof(bytes)) == 0) return Ok();
  if (::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes)) == 0) return Ok();
  return Fail(SysError(name, errno));
}

}  // namespace

Status UdpSocket::SetReadBuffer(int bytes) {
  return SetBuffer(impl_->fd, SO_RCVBUF, SO_RCVBUFFORCE, bytes, "setsockopt SO_RCVBUF");
}

Status UdpSocket::SetWriteBuffer(int bytes) {
  return SetBuffer(impl_->fd, SO_SNDBUF, SO_SNDBUFFORCE, bytes, "setsockopt SO_SNDBUF");
}

Result<size_t> UdpSocket::RecvBatch(std::span<RecvSlot> slots, bool wait) {
  Impl& im = *impl_;
  // Example: when 100 slots are offered, 64 are set up and at most 64 are filled.
  const size_t n = std::min(slots.size(), kMaxBatch);
  if (n == 0) return size_t{0};
  for (size_t i = 0; i < n; ++i) {
    im.riov[i].iov_base = slots[i].buf;
    im.riov[i].iov_len = slots[i].cap;
    msghdr& h = im.rmsgs[i].msg_hdr;
    // msg_namelen is reset on every call because the kernel overwrites it with the length of the
    // sender's address, which later becomes from.len.
    h.msg_name = slots[i].from.raw;
    h.msg_namelen = sizeof(slots[i].from.raw);
    h.msg_iov = &im.riov[i];
    h.msg_iovlen = 1;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_flags = 0;
    im.rmsgs[i].msg_len = 0;
  }
  for (;;) {
    if (im.read_shut.load(std::memory_order_acquire)) return Fail(ErrClosedConn());
    // With wait true, MSG_WAITFORONE blocks only until the first datagram arrives, then takes
    // whatever else is queued, up to n, without waiting. With wait false, MSG_DONTWAIT returns at
    // once.
    const int got = ::recvmmsg(im.fd, im.rmsgs, static_cast<unsigned>(n),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    // shutdown() wakes a blocked call with empty results; the flag tells them apart
    // from real empty datagrams.
    if (im.read_shut.load(std::memory_order_acquire)) return Fail(ErrClosedConn());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without waiting, an empty queue is not an error; it gives zero datagrams.
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
      return Fail(SysError("recvmmsg", errno));
    }
    // Only the first got slots are written; the others keep their old len, truncated and from.
    for (int i = 0; i < got; ++i) {
      RecvSlot& s = slots[i];
      s.len = im.rmsgs[i].msg_len;
      s.truncated = (im.rmsgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      s.from.len = im.rmsgs[i].msg_hdr.msg_namelen;
    }
    return static_cast<size_t>(got);
  }
}

int UdpSocket::NativeHandle() const { return impl_ ? impl_->fd : -1; }

Result<size_t> UdpSocket::RecvBatchFor(std::span<RecvSlot> slots,
                                       std::chrono::milliseconds timeout) {
  // A first non-blocking try returns at once, without polling, when datagrams are queued or an
  // error occurs.
  auto got = RecvBatch(slots, false);
  if (!got || *got > 0) return got;
  pollfd p{impl_->fd, POLLIN, 0};
  // The wait is clamped to 0..60000 ms: a negative timeout polls without waiting, and 90 s waits
  // only 60 s.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 60'000));
  const int r = ::poll(&p, 1, ms);
  // A timeout or an interrupted poll falls through to the final non-blocking try, which returns 0
  // when nothing came.
  if (r < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  return RecvBatch(slots, false);
}

bool IsTransientSendError(int code) {
  switch (code) {
    case ENOBUFS:
    case EAGAIN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EPERM:  // a firewall rule that rejects
    case ECONNREFUSED:
    case EADDRNOTAVAIL:  // the source address went away with the old network
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

SendResult UdpSocket::SendBatch(std::span<const SendSlot> msgs) {
  // A closed socket or an injected fault ends the call before any datagram is handed to the
  // system.
  if (auto refused = refusedSend(impl_->fd < 0, "sendmmsg")) return *refused;
  SendResult out;
  mmsghdr hdr[kMaxBatch];
  iovec iov[kMaxBatch];
  while (out.sent < msgs.size()) {
    // Example: 100 datagrams go as 64 then 36. If sendmmsg takes only 10 of the first 64, the next
    // round starts at the eleventh datagram.
    const size_t n = std::min(msgs.size() - out.sent, kMaxBatch);
    for (size_t i = 0; i < n; ++i) {
      const SendSlot& m = msgs[out.sent + i];
      iov[i].iov_base = const_cast<uint8_t*>(m.buf);
      iov[i].iov_len = m.len;
      msghdr& h = hdr[i].msg_hdr;
      h.msg_name = const_cast<unsigned char*>(m.to->raw);
      h.msg_namelen = m.to->len;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = nullptr;
      h.msg_controllen = 0;
      h.msg_flags = 0;
      hdr[i].msg_len = 0;
    }
    // sendmmsg reports an error only when the first datagram of a round fails. A later failure
    // shows up as a short count; that datagram becomes the first of the next round, where its
    // error is reported.
    const int sent = ::sendmmsg(impl_->fd, hdr, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      out.error = SendError("sendmmsg", errno);
      return out;
    }
    // A zero count would make the loop spin without progress, so it ends the call instead.
    if (sent == 0) {
      out.error = NewError("sendmmsg: no datagram sent");
      return out;
    }
    out.sent += static_cast<size_t>(sent);
  }
  return out;
}

void UdpSocket::ShutdownRead() {
  // exchange lets only the first call act. After Close, fd is -1 and there is nothing to shut
  // down.
  if (impl_->read_shut.exchange(true) || impl_->fd < 0) return;
  // On an unconnected UDP socket shutdown() reports ENOTCONN but still wakes a reader.
  ::shutdown(impl_->fd, SHUT_RD);
}

}  // namespace veyra::net
