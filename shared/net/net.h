// UDP sockets and name resolution.
//
// ResolveUDPAddr turns "host:port" into an address (IPv4 preferred when a name has
// both kinds). UdpSocket is one datagram socket with batched receive and send
// (recvmmsg/sendmmsg on Linux, a plain loop on Windows).
//
// Thread safety: ResolveUDPAddr may be called from any thread. A UdpSocket may be used
// by one receiving thread (RecvBatch) and any number of sending threads (SendBatch) at
// the same time; ShutdownRead and the buffer setters may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::net {

// Splits "host:port" or "[v6 literal]:port" into host and port text. The host may be
// empty (":7000" means every local address).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view host_port);

// Resolves "host:port" for UDP. Errors read "lookup <host>: <reason>" when the name
// cannot be resolved, "address <text>: <reason>" when the text is malformed. An empty
// host gives an address with an empty IP (the wildcard address).
Result<UDPAddr> ResolveUDPAddr(std::string_view host_port);

// A socket address in the form the operating system takes it. Made once per peer and
// reused for every send; compared byte-wise on the receive path.
struct SockAddr {
  alignas(8) unsigned char raw[28] = {};  // large enough for sockaddr_in6
  uint32_t len = 0;
};
// True when both name the same IP, port (and IPv6 scope).
bool SameEndpoint(const SockAddr& a, const SockAddr& b);
// The address in our own form (IPv4-mapped IPv6 comes back as 16 bytes).
UDPAddr ToUDPAddr(const SockAddr& a);

// One datagram slot of a batched receive: the caller provides buf/cap; the socket fills
// len, truncated (the datagram was longer than cap) and from.
struct RecvSlot {
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
  uint32_t len = 0;
  bool truncated = false;
  SockAddr from;
};

// One datagram of a batched send.
struct SendSlot {
  const uint8_t* buf = nullptr;
  uint32_t len = 0;
  const SockAddr* to = nullptr;
};

struct SendResult {
  size_t sent = 0;             // datagrams handed to the system, in order
  std::optional<Error> error;  // why the rest was not sent
};

// The cause of a send failure that concerns only the datagram it was given and may heal
// by itself: no buffer space for the moment, no route while the system changes networks,
// a firewall rule, an ICMP error reported on the next send. The caller drops that
// datagram and goes on with the next (KCP resends what mattered). Failures without this
// cause (the socket is gone, a bad argument) do not heal.
const Error& ErrTransientSend();
// Whether a system error code of a send (errno on Linux, a WSA code on Windows) is one of
// the above.
bool IsTransientSendError(int code);

// Largest number of datagrams one RecvBatch or SendBatch call hands to the system.
inline constexpr size_t kMaxBatch = 64;

class UdpSocket {
 public:
  // kV4: an IPv4-only socket. kDual: an IPv6 socket that also carries IPv4 (as
  // IPv4-mapped addresses).
  enum class Family { kV4, kDual };

  // Opens a socket of the given family bound to local (empty IP = any address, port 0 =
  // chosen by the system).
  static Result<std::unique_ptr<UdpSocket>> Open(Family family, const UDPAddr& local);
  // Opens a socket for listening on local: IPv4-only for an IPv4 address, dual-stack
  // for an IPv6 or empty one.
  static Result<std::unique_ptr<UdpSocket>> Listen(const UDPAddr& local);
#if defined(__linux__)
  // As Listen, with SO_REUSEPORT: several sockets opened this way on one address share
  // it, and the system hands each peer's datagrams to one of them (by the peer's
  // address), always the same one while the set of sockets stays.
  static Result<std::unique_ptr<UdpSocket>> ListenShared(const UDPAddr& local);
  // As RecvBatch, waiting at most timeout for the first datagram (0 when none came).
  Result<size_t> RecvBatchFor(std::span<RecvSlot> slots, std::chrono::milliseconds timeout);
  // The descriptor, for waiting on many sockets at once (poll); -1 once closed.
  int NativeHandle() const;
#endif
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Family GetFamily() const { return family_; }
  // The address to send to for a destination; an IPv6 destination on an IPv4 socket
  // is an error.
  Result<SockAddr> MakeSockAddr(const UDPAddr& to) const;
  Result<UDPAddr> LocalAddr() const;

  // Operating-system buffer sizes (SO_RCVBUF / SO_SNDBUF). Where the system caps the
  // size for unprivileged processes, a privileged one gets the full size.
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);

  // Waits until at least one datagram is there and fills up to slots.size() (at most
  // kMaxBatch) of them; returns how many. After ShutdownRead it returns ErrClosedConn().
  // With wait false it returns 0 at once when nothing is there.
  Result<size_t> RecvBatch(std::span<RecvSlot> slots, bool wait = true);
  // Sends the datagrams in order, one UDP datagram each, and stops at the first failure;
  // a transient one (see ErrTransientSend) has that error as its cause.
  SendResult SendBatch(std::span<const SendSlot> msgs);
  // Test seam: the next `count` SendBatch calls fail at their first datagram with the
  // system error `code`, as if the system had refused it.
  void FailSendsForTest(int code, int count) {
    fault_code_.store(code, std::memory_order_relaxed);
    fault_count_.store(count, std::memory_order_release);
  }
  // Wakes a RecvBatch that waits and makes every later one fail with ErrClosedConn().
  // Sending still works until the socket is destroyed.
  void ShutdownRead();
  // Releases the socket now rather than at destruction. The caller makes sure that no
  // other call runs at the same time; later calls fail with ErrClosedConn().
  void Close();

 private:
  struct Impl;
  UdpSocket(Family family, std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<UdpSocket>> OpenWith(Family family, const UDPAddr& local,
                                                     bool reuse_port);
  // The result of a SendBatch that sends nothing at all: the socket is closed, or a
  // failure is injected (one relaxed load when nothing is injected). None when it may go
  // ahead.
  std::optional<SendResult> refusedSend(bool closed, std::string_view op);

  Family family_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> fault_code_{0};
  std::atomic<int> fault_count_{0};
};

// The socket address a socket of the given family sends to for `to` (as
// UdpSocket::MakeSockAddr, without a socket: for tests and simulations).
Result<SockAddr> ToSockAddr(const UDPAddr& to, UdpSocket::Family family);

}  // namespace veyra::net
