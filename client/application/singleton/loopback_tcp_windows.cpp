// Winsock 2 before windows.h (which would bring the old winsock.h otherwise).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "client/application/singleton/loopback_tcp.h"

namespace veyra::app::tcp {
namespace {

// Winsock must be started once per process before any other call.
Status ensureWinsock() {
  // The lambda runs once per process, on the first call, and its return code is kept. Later calls
  // only re-read it, so a failed WSAStartup makes every later Listen and Dial fail with the same
  // code.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail(NewError("WSAStartup failed (error code: {})", rc));
  return Ok();
}

std::string systemText(int err) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, buf, sizeof(buf), nullptr);
  // Trailing CR, LF, spaces and periods are cut, so a system message ending in ".\r\n" fits inside
  // the "op: why" error texts.
  while (n > 0 &&
         (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
    --n;
  }
  // n is 0 when FormatMessageA found no text, or when trimming removed all of it; the bare number
  // is used then.
  if (n == 0) return fmt::format("error {}", err);
  return std::string(buf, n);
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  // ip is zero-filled, so a failed inet_ntop leaves an empty host before the ":port".
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

Result<sockaddr_in> makeAddr(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only dotted IPv4 text is accepted (inet_pton returns 1 on success); no name lookup is done, so
  // "localhost" fails here.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return Fail(NewError("address {}: not an IPv4 address", host));
  }
  return a;
}

std::string sockName(SOCKET s, bool peer) {
  sockaddr_in a{};
  int len = sizeof(a);
  const int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // "?" stands in for the address when the call fails, for example getpeername on a socket with no
  // peer.
  return rc == 0 ? addrText(a) : std::string("?");
}

// select()'s time-out for the time left until deadline (zero once it has passed).
timeval timeLeft(Clock::time_point deadline) {
  // Rounding up keeps select from waking before the deadline. For a deadline 2.5 s away, left is
  // 2500000 µs, giving tv_sec 2 and tv_usec 500000.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::microseconds(0);
  // The one-hour cap keeps tv_sec small enough for the long field; a longer wait just loops
  // through select again.
  if (left > std::chrono::hours(1)) left = std::chrono::hours(1);
  timeval tv;
  tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
  return tv;
}

void setBlocking(SOCKET s) {
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
}

class WinConn final : public Conn {
 public:
  // Both addresses are read once, at construction, and reused in every error text.
  explicit WinConn(SOCKET s) : s_(s), local_(sockName(s, false)), remote_(sockName(s, true)) {}
  ~WinConn() override { closesocket(s_); }

  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override {
    for (;;) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(s_, &rd);
      timeval tv = timeLeft(deadline);
      // Winsock ignores the first argument of select, so 0 is passed.
      const int rc = select(0, &rd, nullptr, nullptr, &tv);
      if (rc == SOCKET_ERROR) return Fail(opError("read", systemText(WSAGetLastError())));
      if (rc == 0) {
        // A zero result before the deadline means select woke early, so the wait is repeated with
        // the time that is left.
        if (Clock::now() < deadline) continue;
        return Fail(opError("read", "i/o timeout"));
      }
      const int n = recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
      if (n == SOCKET_ERROR) return Fail(opError("read", systemText(WSAGetLastError())));
      // Zero bytes into a non-empty buffer means the peer closed its sending side. An empty buffer
      // returns 0 instead.
      if (n == 0 && !buf.empty()) return Fail(ErrEOF());
      return static_cast<size_t>(n);
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const int n = send(s_, reinterpret_cast<const char*>(data.data() + done),
                         static_cast<int>(data.size() - done), 0);
      if (n == SOCKET_ERROR) return Fail(opError("write", systemText(WSAGetLastError())));
      // send may take only part of the data, so the loop resends the rest from done.
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  // This half-close lets the peer see end of stream while this side can still read.
  void CloseWrite() override { shutdown(s_, SD_SEND); }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // This produces texts such as "read tcp <local>-><remote>: i/o timeout".
  Error opError(std::string_view op, std::string_view why) const {
    return NewError("{} tcp {}->{}: {}", op, local_, remote_, why);
  }

  const SOCKET s_;
  const std::string local_;
  const std::string remote_;
};

class WinListener final : public Listener {
 public:
  WinListener(SOCKET s, WSAEVENT ready, HANDLE stop, uint16_t port, std::string addr)
      : s_(s), ready_(ready), stop_(stop), port_(port), addr_(std::move(addr)) {}
  ~WinListener() override {
    closesocket(s_);
    WSACloseEvent(ready_);
    CloseHandle(stop_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (shut_.load()) return Fail(ErrClosedConn());
      // When both events are set, the wait reports the lowest index, so stop_ wins over a pending
      // connection.
      const HANDLE waits[2] = {stop_, ready_};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      // stop_ is manual-reset and stays set, so every Accept after Shutdown returns ErrClosedConn.
      if (shut_.load() || w == WAIT_OBJECT_0) return Fail(ErrClosedConn());
      if (w != WAIT_OBJECT_0 + 1) {
        return Fail(
            NewError("accept tcp {}: {}", addr_, systemText(static_cast<int>(GetLastError()))));
      }
      // The event is reset before accept. accept re-enables FD_ACCEPT, so a connection that
      // arrives meanwhile sets the event again and is not lost.
      WSAResetEvent(ready_);
      const SOCKET c = accept(s_, nullptr, nullptr);
      if (c == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        // Nothing there after all, or the peer gave up: wait for the next one.
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) continue;
        return Fail(NewError("accept tcp {}: {}", addr_, systemText(err)));
      }
      // An accepted socket inherits the listener's event selection and non-blocking mode.
      WSAEventSelect(c, nullptr, 0);
      // Clearing non-blocking mode works only after the event association has been dropped on the
      // line above.
      setBlocking(c);
      return std::unique_ptr<Conn>(new WinConn(c));
    }
  }

  void Shutdown() override {
    // exchange lets only the first Shutdown set the event.
    if (shut_.exchange(true)) return;
    SetEvent(stop_);
  }

  uint16_t Port() const override { return port_; }

 private:
  const SOCKET s_;
  const WSAEVENT ready_;
  const HANDLE stop_;
  const uint16_t port_;
  const std::string addr_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port, int backlog) {
  const std::string where = fmt::format("{}:{}", host, port);
  if (Status st = ensureWinsock(); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("listen tcp {}", where)));
  }
  Result<sockaddr_in> addr = makeAddr(host, port);
  if (!addr) return Fail(Error::Wrap(addr.error(), fmt::format("listen tcp {}", where)));
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return Fail(NewError("listen tcp {}: socket: {}", where, systemText(WSAGetLastError())));
  }
  // Each failure from here on closes s before it returns; steps that made an event close that
  // event first.
  auto fail = [&](std::string_view step, int err) -> Result<std::unique_ptr<Listener>> {
    closesocket(s);
    return Fail(NewError("listen tcp {}: {}: {}", where, step, systemText(err)));
  };
  // Without it another program could bind the same address with SO_REUSEADDR and take
  // the signals of later instances.
  BOOL exclusive = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive)) != 0) {
    return fail("setsockopt", WSAGetLastError());
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return fail("bind", WSAGetLastError());
  }
  if (listen(s, backlog) != 0) return fail("listen", WSAGetLastError());
  const WSAEVENT ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return fail("event", WSAGetLastError());
  if (WSAEventSelect(s, ready, FD_ACCEPT) != 0) {
    const int err = WSAGetLastError();
    WSACloseEvent(ready);
    return fail("event", err);
  }
  // The stop event is manual-reset and starts unset, as Accept expects.
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    const int err = static_cast<int>(GetLastError());
    WSACloseEvent(ready);
    return fail("event", err);
  }
  sockaddr_in bound{};
  int len = sizeof(bound);
  // With port 0 the system picks the port; reading it back here lets Port() report the real one.
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<Listener>(
      new WinListener(s, ready, stop, ntohs(bound.sin_port), addrText(bound)));
}

Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  const std::string where = fmt::format("{}:{}", host, port);
  if (Status st = ensureWinsock(); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("dial tcp {}", where)));
  }
  Result<sockaddr_in> addr = makeAddr(host, port);
  if (!addr) return Fail(Error::Wrap(addr.error(), fmt::format("dial tcp {}", where)));
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return Fail(NewError("dial tcp {}: socket: {}", where, systemText(WSAGetLastError())));
  }
  auto fail = [&](std::string why) -> Result<std::unique_ptr<Conn>> {
    closesocket(s);
    return Fail(NewError("dial tcp {}: {}", where, why));
  };
  u_long on = 1;
  // Non-blocking mode makes connect return WSAEWOULDBLOCK, so the wait below can be bounded by
  // timeout.
  ioctlsocket(s, FIONBIO, &on);
  if (connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail("connectex: " + systemText(err));
    // The deadline starts after connect has been issued.
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      // Winsock reports a failed non-blocking connect in the except set and a successful one in
      // the write set.
      FD_SET(s, &ex);
      timeval tv = timeLeft(deadline);
      const int rc = select(0, nullptr, &wr, &ex, &tv);
      if (rc == SOCKET_ERROR) return fail("connectex: " + systemText(WSAGetLastError()));
      if (rc == 0) {
        // As in Read, an early wake-up waits again for the time that is left.
        if (Clock::now() < deadline) continue;
        return fail("i/o timeout");
      }
      int soErr = 0;
      int len = sizeof(soErr);
      // SO_ERROR holds the outcome of the connect; zero means it succeeded.
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      if (soErr != 0) return fail("connectex: " + systemText(soErr));
      break;
    }
  }
  // The connection goes back to blocking mode for WinConn, whose Read bounds its waits with
  // select.
  setBlocking(s);
  return std::unique_ptr<Conn>(new WinConn(s));
}

}  // namespace veyra::app::tcp
