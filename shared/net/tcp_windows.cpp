// Winsock 2 before windows.h (which would bring the old winsock.h otherwise).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "shared/net/platform_impl.h"
#include "shared/net/sockaddr_impl.h"
#include "shared/net/tcp.h"
#include "shared/net/tcp_impl.h"
#include "shared/net/winsock_impl.h"

namespace veyra::net::tcp {
namespace {

using net::detail::SystemText;

// Must run right after the failing call, before another Winsock call replaces the thread's last
// error.
std::string lastError() { return SystemText(WSAGetLastError()); }

// select()'s time-out for the time left until deadline (zero once it has passed).
timeval timeLeft(Clock::time_point deadline) {
  // Rounds up to whole microseconds, clamps a passed deadline to zero and caps the wait at one
  // hour. For example, a deadline 2.5 s ahead gives tv_sec 2 and tv_usec 500000, and a deadline
  // two hours ahead makes waitFor loop after the first hour.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::microseconds(0);
  if (left > std::chrono::hours(1)) left = std::chrono::hours(1);
  timeval tv;
  tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
  return tv;
}

// Waits until s is readable (or, with write, writable or failed): true, or false once
// deadline has passed.
Result<bool> waitFor(SOCKET s, bool write, Clock::time_point deadline) {
  for (;;) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv = timeLeft(deadline);
    // On a write wait the exception set is watched too, because Winsock reports a failed
    // non-blocking connect there and not in the write set. select's first argument is ignored by
    // Winsock.
    const int rc =
        write ? select(0, nullptr, &ready, &failed, &tv) : select(0, &ready, nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) return Fail(Error(lastError()));
    if (rc > 0) return true;
    // A zero result before the deadline (the one-hour cap) loops and waits again.
    if (Clock::now() >= deadline) return false;
  }
}

// FIONBIO 1 makes the socket non-blocking and 0 makes it blocking; the result is not checked.
void setBlocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &mode);
}

// A socket of sa's family.
Result<SOCKET> openFor(const SockAddr& sa) {
  // Winsock must be started before the first socket call. WSA_FLAG_NO_HANDLE_INHERIT keeps child
  // processes from inheriting the socket.
  if (Status st = net::detail::EnsureWinsock(); !st) return Fail(st.error());
  ADDRESS_FAMILY family = AF_INET;
  std::memcpy(&family, sa.raw, sizeof(family));
  const SOCKET s =
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(NewError("socket: {}", lastError()));
  return s;
}

class WinConn final : public detail::ConnBase {
 public:
  explicit WinConn(SOCKET s) : ConnBase(static_cast<uintptr_t>(s)), s_(s) {}
  ~WinConn() override { closesocket(s_); }

  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override {
    // select does not return when another thread shuts the socket down: wait in short
    // slices and look at the flag Shutdown sets in between.
    for (;;) {
      // With a deadline 250 ms away the waits are 100, 100 and 50 ms, and the flag is checked
      // before each, so a Shutdown is seen within about 100 ms.
      if (shut_.load()) return Fail(ErrEOF());
      const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(100);
      Result<bool> ready = waitFor(s_, false, slice < deadline ? slice : deadline);
      if (!ready) return Fail(opError("read", ready.error().Text()));
      if (*ready) break;
      if (Clock::now() >= deadline) return Fail(opError("read", "i/o timeout"));
    }
    const int n = recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    // A recv that fails because Shutdown ran on another thread reads as end of stream rather than
    // an error.
    if (n == SOCKET_ERROR && shut_.load()) return Fail(ErrEOF());
    if (n == SOCKET_ERROR) return Fail(opError("read", lastError()));
    // A zero-length buffer returns 0, not ErrEOF, since recv gives 0 for it whether or not the
    // peer has closed.
    if (n == 0 && !buf.empty()) return Fail(ErrEOF());
    return static_cast<size_t>(n);
  }

  // send may take only part of the data, so the loop resends the rest. WSAETIMEDOUT comes from the
  // SO_SNDTIMEO that SetWriteTimeout sets.
  Status Write(std::span<const uint8_t> data) override {
    for (size_t done = 0; done < data.size();) {
      const int n = send(s_, reinterpret_cast<const char*>(data.data() + done),
                         static_cast<int>(data.size() - done), 0);
      if (n != SOCKET_ERROR) {
        done += static_cast<size_t>(n);
      } else if (WSAGetLastError() == WSAETIMEDOUT) {
        return Fail(opError("write", "i/o timeout"));
      } else {
        return Fail(opError("write", lastError()));
      }
    }
    return Ok();
  }

  void SetWriteTimeout(std::chrono::milliseconds timeout) override {
    // Winsock takes SO_SNDTIMEO as a DWORD of milliseconds, not a timeval; 0 means no time-out.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
  }

  void CloseWrite() override { shutdown(s_, SD_SEND); }
  void Shutdown() override {
    // The flag is set before the shutdown so that a Read whose recv then fails already sees it and
    // returns ErrEOF.
    shut_.store(true);
    shutdown(s_, SD_BOTH);
  }

 private:
  const SOCKET s_;
  std::atomic<bool> shut_{false};
};

// ready_ is signalled by Winsock for FD_ACCEPT on the listening socket, and stop_ is a
// manual-reset event that only Shutdown sets.
class WinListener final : public detail::ListenerBase {
 public:
  WinListener(SOCKET s, WSAEVENT ready, HANDLE stop)
      : ListenerBase(static_cast<uintptr_t>(s)), s_(s), ready_(ready), stop_(stop) {}
  ~WinListener() override {
    closesocket(s_);
    WSACloseEvent(ready_);
    CloseHandle(stop_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (shut()) return Fail(ErrClosedConn());
      const HANDLE waits[2] = {stop_, ready_};
      // stop_ comes first because WaitForMultipleObjects reports the lowest signalled index, so a
      // shutdown wins when a connection is waiting at the same time.
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (shut() || w == WAIT_OBJECT_0) return Fail(ErrClosedConn());
      if (w != WAIT_OBJECT_0 + 1) {
        return Fail(acceptError(SystemText(static_cast<int>(GetLastError()))));
      }
      // The event is reset before accept, so a connection that arrives after this accept signals
      // it again instead of being missed.
      WSAResetEvent(ready_);
      const SOCKET c = accept(s_, nullptr, nullptr);
      if (c == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        // Nothing there after all, or the peer gave up: wait for the next one.
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) continue;
        return Fail(acceptError(SystemText(err)));
      }
      // An accepted socket inherits the listener's event selection and non-blocking mode.
      WSAEventSelect(c, nullptr, 0);
      setBlocking(c, true);
      return std::unique_ptr<Conn>(new WinConn(c));
    }
  }

  void Shutdown() override {
    if (markShut()) return;
    SetEvent(stop_);
  }

 private:
  const SOCKET s_;
  const WSAEVENT ready_;
  const HANDLE stop_;
};

}  // namespace

// SO_EXCLUSIVEADDRUSE has to be set before bind. The accept event is selected only after listen,
// and fail closes that event only once it exists.
Result<std::unique_ptr<Listener>> detail::ListenOn(const SockAddr& sa, int backlog) {
  Result<SOCKET> opened = openFor(sa);
  if (!opened) return Fail(opened.error());
  const SOCKET s = *opened;
  WSAEVENT ready = WSA_INVALID_EVENT;
  auto fail = [&](std::string_view step, int err) -> Result<std::unique_ptr<Listener>> {
    if (ready != WSA_INVALID_EVENT) WSACloseEvent(ready);
    closesocket(s);
    return Fail(NewError("{}: {}", step, SystemText(err)));
  };
  // Without it another program could bind the same address with SO_REUSEADDR and take
  // the connections meant for this one.
  BOOL exclusive = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive)) != 0) {
    return fail("setsockopt", WSAGetLastError());
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(sa.raw), static_cast<int>(sa.len)) != 0) {
    return fail("bind", WSAGetLastError());
  }
  if (listen(s, backlog) != 0) return fail("listen", WSAGetLastError());
  ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return fail("event", WSAGetLastError());
  if (WSAEventSelect(s, ready, FD_ACCEPT) != 0) return fail("event", WSAGetLastError());
  // Manual reset, and never reset, so once Shutdown sets it every later wait in Accept returns at
  // once.
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return fail("event", static_cast<int>(GetLastError()));
  return std::unique_ptr<Listener>(new WinListener(s, ready, stop));
}

Result<std::unique_ptr<Conn>> detail::DialTo(const SockAddr& sa,
                                             std::chrono::milliseconds timeout) {
  Result<SOCKET> opened = openFor(sa);
  if (!opened) return Fail(opened.error());
  const SOCKET s = *opened;
  auto fail = [&](std::string why) -> Result<std::unique_ptr<Conn>> {
    closesocket(s);
    return Fail(Error(std::move(why)));
  };
  // A new Winsock socket blocks. Making it non-blocking turns connect into WSAEWOULDBLOCK, so the
  // wait below can give up at the time-out.
  setBlocking(s, false);
  if (connect(s, reinterpret_cast<const sockaddr*>(sa.raw), static_cast<int>(sa.len)) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail("connectex: " + SystemText(err));
    Result<bool> ready = waitFor(s, true, Clock::now() + timeout);
    if (!ready) return fail("connectex: " + ready.error().Text());
    if (!*ready) return fail("i/o timeout");
    int soErr = 0;
    int len = sizeof(soErr);
    // Once select reports the socket, SO_ERROR holds the outcome of the connect, and 0 means it
    // succeeded.
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) return fail("connectex: " + SystemText(soErr));
  }
  // Back to blocking, so Write waits in send (bounded by SO_SNDTIMEO) and Read keeps waiting in
  // select.
  setBlocking(s, true);
  return std::unique_ptr<Conn>(new WinConn(s));
}

}  // namespace veyra::net::tcp
