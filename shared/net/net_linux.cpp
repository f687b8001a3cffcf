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
#include "shared/net/sockaddr_impl.h"

namespace veyra::net {

namespace {

Error SysError(std::string_view op, int err) { return NewError("{}: {}", op, std::strerror(err)); }

}  // namespace

bool SameEndpoint(const SockAddr& a, const SockAddr& b) { return detail::Same(a, b); }
UDPAddr ToUDPAddr(const SockAddr& a) { return detail::ToUDP(a); }

Result<SockAddr> ToSockAddr(const UDPAddr& to, UdpSocket::Family family) {
  SockAddr sa;
  if (!detail::ToSystem(to, family == UdpSocket::Family::kV4 ? AF_INET : AF_INET6, &sa)) {
    return Fail(NewError("address {}: not reachable from an IPv4 socket", to));
  }
  return sa;
}

Result<UDPAddr> ResolveUDPAddr(std::string_view host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return Fail(NewError("address {}: invalid port", host_port));
  }
  UDPAddr out;
  out.port = static_cast<uint16_t>(port);
  if (host.empty()) return out;
  if (auto ip = IP::Parse(host)) {
    out.ip = *ip;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      reason = std::strerror(errno);
    } else {
      reason = gai_strerror(rc);
    }
    return Fail(NewError("lookup {}: {}", host, reason));
  }
  auto picked = detail::PickResolved(list);
  freeaddrinfo(list);
  if (!picked) return Fail(NewError("lookup {}: no suitable address found", host));
  out.ip = picked->ip;
  return out;
}

struct UdpSocket::Impl {
  int fd = -1;
  int family = AF_INET;
  std::atomic<bool> read_shut{false};
  // Receive-side scratch: one receiving thread per socket.
  mmsghdr rmsgs[kMaxBatch];
  iovec riov[kMaxBatch];
};

UdpSocket::UdpSocket(Family family, std::unique_ptr<Impl> impl)
    : family_(family), impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() { Close(); }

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
  if (family == Family::kDual) {
    int off = 0;
    ::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (reuse_port) {
    int on = 1;
    if (::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      const int e = errno;
      ::close(impl->fd);
      return Fail(NewError("listen udp {}: SO_REUSEPORT: {}", local, std::strerror(e)));
    }
  }
  SockAddr sa;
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
  if (!local.ip.Empty() && local.ip.IsV4()) return Open(Family::kV4, local);
  return Open(Family::kDual, local);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::ListenShared(const UDPAddr& local) {
  if (!local.ip.Empty() && local.ip.IsV4()) return OpenWith(Family::kV4, local, true);
  return OpenWith(Family::kDual, local, true);
}

Result<SockAddr> UdpSocket::MakeSockAddr(const UDPAddr& to) const {
  SockAddr sa;
  if (!detail::ToSystem(to, impl_->family, &sa)) {
    return Fail(NewError("address {}: not reachable from an IPv4 socket", to));
  }
  return sa;
}

Result<UDPAddr> UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(SysError("getsockname", errno));
  }
  return detail::ToUDP(detail::FromSystem(reinterpret_cast<sockaddr*>(&ss), len));
}

namespace {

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
  const size_t n = std::min(slots.size(), kMaxBatch);
  if (n == 0) return size_t{0};
  for (size_t i = 0; i < n; ++i) {
    im.riov[i].iov_base = slots[i].buf;
    im.riov[i].iov_len = slots[i].cap;
    msghdr& h = im.rmsgs[i].msg_hdr;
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
    const int got = ::recvmmsg(im.fd, im.rmsgs, static_cast<unsigned>(n),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    // shutdown() wakes a blocked call with empty results; the flag tells them apart
    // from real empty datagrams.
    if (im.read_shut.load(std::memory_order_acquire)) return Fail(ErrClosedConn());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
      return Fail(SysError("recvmmsg", errno));
    }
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
  auto got = RecvBatch(slots, false);
  if (!got || *got > 0) return got;
  pollfd p{impl_->fd, POLLIN, 0};
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 60'000));
  const int r = ::poll(&p, 1, ms);
  if (r < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  return RecvBatch(slots, false);
}

SendResult UdpSocket::SendBatch(std::span<const SendSlot> msgs) {
  SendResult out;
  if (impl_->fd < 0) {
    out.error = ErrClosedConn();
    return out;
  }
  mmsghdr hdr[kMaxBatch];
  iovec iov[kMaxBatch];
  while (out.sent < msgs.size()) {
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
    const int sent = ::sendmmsg(impl_->fd, hdr, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      out.error = SysError("sendmmsg", errno);
      return out;
    }
    if (sent == 0) {
      out.error = NewError("sendmmsg: no datagram sent");
      return out;
    }
    out.sent += static_cast<size_t>(sent);
  }
  return out;
}

void UdpSocket::ShutdownRead() {
  if (impl_->read_shut.exchange(true) || impl_->fd < 0) return;
  // On an unconnected UDP socket shutdown() reports ENOTCONN but still wakes a reader.
  ::shutdown(impl_->fd, SHUT_RD);
}

}  // namespace veyra::net
