// One HTTP GET with a time-out for the whole exchange, through the platform's own HTTP
// client: libcurl on Linux, WinHTTP on Windows. The client's defaults apply as they come:
// redirects are followed (http and https only), a proxy from the environment (Linux:
// http_proxy, no_proxy ...) or the system's settings (Windows) is used, and compressed
// replies are unpacked.
//
// The body is handed to a sink piece by piece as it arrives; the sink may stop the
// transfer early (it has seen what it needs), which is not a failure.
//
// Thread safety: may be called from any thread; the sink runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace veyra::app {

struct HttpReply {
  int status = 0;
  // How reading the body ended: Ok() at its end or when the sink stopped it; else why
  // it was cut short (the time-out, a broken connection).
  Status body = Ok();
};

// Called with each piece of the final reply's body (status is that reply's code);
// returns false to stop reading.
using BodySink = std::function<bool(int status, std::string_view piece)>;

// Fails (before any status arrived) with `Get "<url>": <reason>`.
Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout,
                          const BodySink& sink);

}  // namespace veyra::app
