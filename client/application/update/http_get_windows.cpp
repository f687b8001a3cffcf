/*
 * Runs one GET through WinHTTP, with one deadline shared by every step. The URL is split, then
 * session, connection and request handles are opened; before each blocking step the time-outs are
 * set to what remains of the deadline, and a Watchdog closes the request handle once the deadline
 * passes, so a stuck call fails instead. The body is read in pieces of at most 16 KiB and given to
 * the sink. Failures before the status is known fail the call with the step's name; failures while
 * reading the body go into the reply's body status.
 */
#include <windows.h>

// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/application/update/http_get.h"
#include "shared/base/win32.h"

namespace veyra::app {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
// Defined here only where the included headers lack them.
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_DECOMPRESSION
#define WINHTTP_OPTION_DECOMPRESSION 118
#endif
#ifndef WINHTTP_DECOMPRESSION_FLAG_ALL
#define WINHTTP_DECOMPRESSION_FLAG_ALL 0x00000003
#endif

std::string systemText(DWORD err) {
  char buf[512];
  // WinHTTP's own codes live in winhttp.dll's message table.
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), err, 0, buf, sizeof(buf), nullptr);
  // Trims the trailing line break, spaces and full stop so that " (error code: N)" can follow the
  // text.
  while (n > 0 &&
         (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
    --n;
  }
  if (n == 0) {
    // Systems without WinHTTP's message table (Wine): the common ones in our words.
    switch (err) {
      case ERROR_WINHTTP_TIMEOUT:
        return fmt::format("the operation timed out (error code: {})", err);
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return fmt::format("the server name could not be resolved (error code: {})", err);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return fmt::format("cannot connect to the server (error code: {})", err);
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return fmt::format("the connection was reset or ended (error code: {})", err);
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return fmt::format("the server's reply is not HTTP (error code: {})", err);
      default:
        return fmt::format("error {}", err);
    }
  }
  // Gives "the operation timed out (error code: 12002)"-style text: the message, then the number.
  return fmt::format("{} (error code: {})", std::string(buf, n), err);
}

// Closes its handle once on destruction; copying is deleted so no handle is closed twice.
class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The time left, as WinHTTP's millisecond time-outs take it (at least 1: 0 would mean
// "no time-out").
int msLeft(Clock::time_point deadline) {
  // Rounds up, so 0.4 ms left gives 1; a passed deadline gives a negative count, also raised to 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

void setTimeouts(HINTERNET h, Clock::time_point deadline) {
  const int ms = msLeft(deadline);
  // Resolve, connect, send and receive each may use all the time that remains.
  WinHttpSetTimeouts(h, ms, ms, ms, ms);
  // Waiting for the reply's head has a time-out of its own (90 s unless set).
  DWORD head = static_cast<DWORD>(ms);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof(head));
}

// Owns the request handle and closes it when the exchange's time is up: WinHTTP then
// cancels whatever call waits on it, so no step (and no stack that ignores a time-out)
// outlasts the whole time-out.
class Watchdog {
 public:
  // Starts the waiting thread at once; members it uses are declared before thread_, so they exist
  // when it runs.
  Watchdog(HINTERNET request, Clock::time_point deadline)
      : request_(request), thread_([this, deadline] {
          std::unique_lock lock(mu_);
          // wait_until returns false only when the deadline passed with done_ still false.
          if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            // Closing the handle makes the WinHTTP call waiting on it fail.
            WinHttpCloseHandle(request_);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // The request handle is closed exactly once: here, or by the thread when it fired.
    if (!fired_) WinHttpCloseHandle(request_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const HINTERNET request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout,
                          const BodySink& sink) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto fail = [&url](std::string_view why) -> Result<HttpReply> {
    return Fail(NewError("Get \"{}\": {}", url, why));
  };
  auto failLast = [&](std::string_view step) {
    const DWORD err = GetLastError();
    // After the deadline any error counts as the time-out, since the watchdog's close makes the
    // pending call fail with its own code.
    if (Clock::now() >= deadline || err == ERROR_WINHTTP_TIMEOUT) {
      return fail(fmt::format("{}: timed out after {} ms", step, timeout.count()));
    }
    return fail(fmt::format("{}: {}", step, systemText(err)));
  };

  std::wstring wurl = win32::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Nonzero lengths with null pointers make WinHttpCrackUrl point into wurl instead of copying.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    return failLast("malformed address");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query string belongs to the request path.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A URL with no path asks for the root.
  if (path.empty()) path = L"/";
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

  // The system's proxy settings (automatic where the system offers it, Windows 8.1 on).
  HINTERNET opened = WinHttpOpen(L"VeyraConnect", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Falls back to the default proxy setting where the automatic one is refused.
  if (opened == nullptr) {
    opened = WinHttpOpen(L"VeyraConnect", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  }
  Handle session(opened);
  if (!session) return failLast("open");
  // Set on the session too, covering name resolution and connection.
  setTimeouts(session.get(), deadline);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  // Older systems lack it; they then ask for no compressed replies either.
  WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof(decompress));

  // parts.nPort is the URL's port, or the scheme's default when none is given.
  Handle connect(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connect) return failLast("connect");
  const HINTERNET req =
      WinHttpOpenRequest(connect.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  // Not wrapped in a Handle: the Watchdog owns and closes it.
  if (req == nullptr) return failLast("request");
  // Declared after session and connect, so it is destroyed first and the request closes before its
  // parents.
  Watchdog watchdog(req, deadline);
  setTimeouts(req, deadline);
  if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return failLast("send");
  }
  // Set again so receiving waits only for what the send left.
  setTimeouts(req, deadline);
  if (!WinHttpReceiveResponse(req, nullptr)) return failLast("receive");

  DWORD status = 0;
  DWORD size = sizeof(status);
  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a number into the DWORD.
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failLast("status");
  }
  HttpReply reply;
  reply.status = static_cast<int>(status);
  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (Clock::now() >= deadline) {
      reply.body = Fail(NewError("reading body: timed out after {} ms", timeout.count()));
      break;
    }
    // Each read may wait only for what is left of the whole exchange.
    const DWORD ms = static_cast<DWORD>(msLeft(deadline));
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&ms), sizeof(ms));
    // Only what has arrived: a read of a whole buffer would wait for the buffer to fill.
    DWORD avail = 0;
    DWORD got = 0;
    // At the body's end avail is 0, no read happens, and got stays 0.
    const bool ok =
        WinHttpQueryDataAvailable(req, &avail) &&
        (avail == 0 ||
         WinHttpReadData(req, buf.data(), static_cast<DWORD>(std::min<size_t>(avail, buf.size())),
                         &got));
    if (!ok) {
      // Past the deadline the error is taken as the time-out, whatever code the closed handle
      // produced.
      const DWORD err = Clock::now() >= deadline ? ERROR_WINHTTP_TIMEOUT : GetLastError();
      reply.body = Fail(
          NewError("reading body: {}", err == ERROR_WINHTTP_TIMEOUT
                                           ? fmt::format("timed out after {} ms", timeout.count())
                                           : systemText(err)));
      break;
    }
    if (got == 0) break;
    // A sink's stop leaves the body status Ok.
    if (!sink(reply.status, std::string_view(buf.data(), got))) break;
  }
  // Returned even when the body failed, since the status is already known.
  return reply;
}

}  // namespace veyra::app
