// Winsock 2 before windows.h (which would bring the old winsock.h otherwise).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mswsock.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "shared/net/net.h"
#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"
#include "shared/net/winsock_impl.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace veyra::net {

namespace detail {

// The WSAStartup result is kept in a function-local static, so start-up runs once even when the
// first calls are concurrent. Every later call reports the same failure code.
Status EnsureWinsock() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail(NewError("WSAStartup failed (error code: {})", rc));
  return Ok();
}

// FormatMessageA gives the system's text for the code. Trailing CR, LF, spaces and periods are cut
// so the text fits inside "op: text (error code: N)". When the system has no text for the code,
// the result is "error N".
std::string SystemText(int err) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, buf, sizeof(buf), nullptr);
  while (n > 0 &&
         (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(err);
  return std::string(buf, n);
}

}  // namespace detail

Error detail::SysError(std::string_view op, int err) {
  return NewError("{}: {} (error code: {})", op, SystemText(err), err);
}

using detail::EnsureWinsock;
using detail::SendError;
using detail::SysError;
using detail::SystemText;

Status detail::StartSockets() { return EnsureWinsock(); }

std::string detail::LookupErrorText(int rc) {
  // WSAHOST_NOT_FOUND, WSANO_DATA and WSANO_RECOVERY all read "no such host"; other codes use the
  // system's text.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY) return "no such host";
  return SystemText(rc);
}

struct UdpSocket::Impl {
  SOCKET s = INVALID_SOCKET;
  int family = AF_INET;
  // The socket's read readiness and our own wake-up, waited for together.
  WSAEVENT read_ev = WSA_INVALID_EVENT;
  WSAEVENT wake_ev = WSA_INVALID_EVENT;
  std::atomic<bool> read_shut{false};

  // Releases whatever Open acquired so far. Each early return in Open drops the Impl, so it leaves
  // no socket or event behind.
  ~Impl() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (read_ev != WSA_INVALID_EVENT) WSACloseEvent(read_ev);
    if (wake_ev != WSA_INVALID_EVENT) WSACloseEvent(wake_ev);
  }
};

UdpSocket::UdpSocket(Family family, std::unique_ptr<Impl> impl)
    : family_(family), impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() = default;

void UdpSocket::Close() {
  if (!impl_ || impl_->s == INVALID_SOCKET) return;
  // The read side is marked shut first, so a later RecvBatch reports ErrClosedConn. s becomes
  // INVALID_SOCKET so that the Impl destructor does not close it again.
  impl_->read_shut.store(true);
  closesocket(impl_->s);
  impl_->s = INVALID_SOCKET;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family, const UDPAddr& local) {
  // Winsock must be started before socket() can be called.
  if (auto st = EnsureWinsock(); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->family = family == Family::kV4 ? AF_INET : AF_INET6;
  impl->s = ::socket(impl->family, SOCK_DGRAM, IPPROTO_UDP);
  if (impl->s == INVALID_SOCKET) return Fail(SysError("socket", WSAGetLastError()));
  if (family == Family::kDual) {
    DWORD off = 0;
    setsockopt(impl->s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
               sizeof(off));
  }
  // Without this, an ICMP "port unreachable" for an earlier send makes the next receive
  // fail with WSAECONNRESET, which would end the receive loop of a healthy session.
  BOOL report = FALSE;
  DWORD ignored = 0;
  // The result is not checked.
  WSAIoctl(impl->s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &ignored, nullptr,
           nullptr);
  SockAddr sa;
  if (!detail::ToSystem(local, impl->family, &sa)) {
    return Fail(NewError("listen udp {}: address family mismatch", local));
  }
  if (bind(impl->s, reinterpret_cast<const sockaddr*>(sa.raw), static_cast<int>(sa.len)) != 0) {
    return Fail(
        Error::Wrap(SysError("bind", WSAGetLastError()), fmt::format("listen udp {}", local)));
  }
  impl->read_ev = WSACreateEvent();
  impl->wake_ev = WSACreateEvent();
  if (impl->read_ev == WSA_INVALID_EVENT || impl->wake_ev == WSA_INVALID_EVENT) {
    return Fail(SysError("WSACreateEvent", WSAGetLastError()));
  }
  // Also makes the socket non-blocking: receives wait on the events instead.
  if (WSAEventSelect(impl->s, impl->read_ev, FD_READ) != 0) {
    return Fail(SysError("WSAEventSelect", WSAGetLastError()));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(family, std::move(impl)));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const UDPAddr& local) {
  if (!local.ip.Empty() && local.ip.IsV4()) return Open(Family::kV4, local);
  return Open(Family::kDual, local);
}

Result<UDPAddr> detail::SocketAddr(uintptr_t handle, bool peer) {
  const SOCKET s = static_cast<SOCKET>(handle);
  sockaddr_storage ss{};
  int len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0) {
    return Fail(SysError(peer ? "getpeername" : "getsockname", WSAGetLastError()));
  }
  return ToUDP(FromSystem(sa, static_cast<size_t>(len)));
}

Result<UDPAddr> UdpSocket::LocalAddr() const {
  return detail::SocketAddr(static_cast<uintptr_t>(impl_->s), false);
}

Status UdpSocket::SetReadBuffer(int bytes) {
  if (setsockopt(impl_->s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof(bytes)) != 0) {
    return Fail(SysError("setsockopt SO_RCVBUF", WSAGetLastError()));
  }
  return Ok();
}

Status UdpSocket::SetWriteBuffer(int bytes) {
  if (setsockopt(impl_->s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof(bytes)) != 0) {
    return Fail(SysError("setsockopt SO_SNDBUF", WSAGetLastError()));
  }
  return Ok();
}

Result<size_t> UdpSocket::RecvBatch(std::span<RecvSlot> slots, bool wait) {
  Impl& im = *impl_;
  const size_t cap = std::min(slots.size(), kMaxBatch);
  if (cap == 0) return size_t{0};
  for (;;) {
    if (im.read_shut.load(std::memory_order_acquire)) return Fail(ErrClosedConn());
    size_t n = 0;
    // Drains the socket with one recvfrom per slot until cap datagrams are read or WSAEWOULDBLOCK
    // shows the queue is empty. Example: with cap 64 and 3 datagrams queued, the fourth recvfrom
    // would block, so the call returns 3.
    while (n < cap) {
      RecvSlot& slot = slots[n];
      int fromlen = sizeof(slot.from.raw);
      const int r = recvfrom(im.s, reinterpret_cast<char*>(slot.buf), static_cast<int>(slot.cap), 0,
                             reinterpret_cast<sockaddr*>(slot.from.raw), &fromlen);
      if (r >= 0) {
        slot.len = static_cast<uint32_t>(r);
        slot.truncated = false;
        slot.from.len = static_cast<uint32_t>(fromlen);
        ++n;
        continue;
      }
      const int err = WSAGetLastError();
      // The slot holds the first cap bytes of a longer datagram, and the rest is dropped. It still
      // counts as received and is flagged as truncated.
      if (err == WSAEMSGSIZE) {
        slot.len = slot.cap;
        slot.truncated = true;
        slot.from.len = static_cast<uint32_t>(fromlen);
        ++n;
        continue;
      }
      if (err == WSAEWOULDBLOCK) break;
      // ICMP errors for earlier sends; they say nothing about this socket.
      if (err == WSAECONNRESET || err == WSAENETRESET || err == WSAEINTR) continue;
      if (im.read_shut.load(std::memory_order_acquire)) return Fail(ErrClosedConn());
      // If another error comes after some datagrams were read, those datagrams are returned. The
      // error is returned only when nothing was read.
      if (n > 0) return n;
      return Fail(SysError("recvfrom", err));
    }
    // The events are waited on only when nothing was read and wait is true. The wait lasts until
    // data arrives or ShutdownRead sets wake_ev; after that, the check at the top of the loop sees
    // read_shut.
    if (n > 0 || !wait) return n;
    WSAEVENT evs[2] = {im.read_ev, im.wake_ev};
    const DWORD w = WSAWaitForMultipleEvents(2, evs, FALSE, WSA_INFINITE, FALSE);
    if (w == WSA_WAIT_FAILED) return Fail(SysError("WSAWaitForMultipleEvents", WSAGetLastError()));
    // Reset before reading: a datagram that arrives after the last read sets it again.
    WSAResetEvent(im.read_ev);
  }
}

bool IsTransientSendError(int code) {
  switch (code) {
    case WSAENOBUFS:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAENETRESET:
    case WSAECONNRESET:  // an ICMP port unreachable of an earlier datagram
    case WSAECONNREFUSED:
    case WSAEADDRNOTAVAIL:  // the source address went away with the old network
    case WSAEACCES:         // a firewall rule
    case WSAEMSGSIZE:
      return true;
    default:
      return false;
  }
}

SendResult UdpSocket::SendBatch(std::span<const SendSlot> msgs) {
  // As on Linux, a closed socket or an injected fault is refused before any datagram is sent.
  if (auto refused = refusedSend(impl_->s == INVALID_SOCKET, "sendto")) return *refused;
  SendResult out;
  // Sends one sendto per datagram, in order. out.sent grows only on success, so a retry always
  // resends the same datagram.
  while (out.sent < msgs.size()) {
    const SendSlot& m = msgs[out.sent];
    const int r = sendto(impl_->s, reinterpret_cast<const char*>(m.buf), static_cast<int>(m.len), 0,
                         reinterpret_cast<const sockaddr*>(m.to->raw), static_cast<int>(m.to->len));
    if (r >= 0) {
      ++out.sent;
      continue;
    }
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // The socket is non-blocking (see Open): wait until it can take more.
      fd_set wr;
      FD_ZERO(&wr);
      FD_SET(impl_->s, &wr);
      // Waits at most one second for the socket to become writable, then retries the same datagram
      // whatever select returned. Winsock ignores select's first argument.
      timeval tv{1, 0};
      select(0, nullptr, &wr, nullptr, &tv);
      continue;
    }
    if (err == WSAEINTR) continue;
    out.error = SendError("sendto", err);
    return out;
  }
  return out;
}

void UdpSocket::ShutdownRead() {
  // Only the first call sets wake_ev. The event stays set, so every later wait in RecvBatch also
  // returns at once and then sees read_shut.
  if (impl_->read_shut.exchange(true)) return;
  WSASetEvent(impl_->wake_ev);
}

}  // namespace veyra::net
