/*
 * Runs one GET on a curl easy handle whose header and body callbacks share a Transfer record.
 * onHeader follows each reply head in turn (its status, whether it carried a Location, whether its
 * header block ended), and onBody passes each body piece to the sink. After the perform call, the
 * curl code and that record decide the result: success, or a stop by the sink, yields the last
 * status; any other failure yields a reply with a failed body only if a final head was complete,
 * else the call fails.
 */
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "client/application/update/http_get.h"

namespace veyra::app {
namespace {

// Lives for one perform call; a new status line resets the per-reply fields, so they always
// describe the latest reply.
struct Transfer {
  const BodySink* sink = nullptr;
  long lastStatus = 0;
  bool sawLocation = false;
  bool headersDone = false;  // the current reply's header block is complete
  bool stoppedBySink = false;
};

// Such a head is not the final reply, since curl follows it: 302 with Location is skipped, 304 or
// a 302 without Location is final.
bool isFollowedRedirect(long code, bool sawLocation) {
  return sawLocation && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
}

// Only s is lowered, so prefix must already be lowercase.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (the first, a redirect's target, or after an interim 1xx).
    const size_t sp = line.find(' ');
    // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404; a line with no
    // space gives 0.
    t->lastStatus =
        sp == std::string_view::npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
    t->sawLocation = false;
    t->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  } else if (startsWithNoCase(line, "location:")) {
    t->sawLocation = true;
  }
  // Returning less than size * n would abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->sink)(static_cast<int>(t->lastStatus), std::string_view(data, size * n))) {
    // Tells this stop apart from curl's own write errors, which return the same code.
    t->stoppedBySink = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return size * n;
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run once per process, before any easy handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout,
                          const BodySink& sink) {
  globalInit();
  auto fail = [&url](std::string_view why) -> Result<HttpReply> {
    return Fail(NewError("Get \"{}\": {}", url, why));
  };
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot start the HTTP client");
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Time-outs then work without signals, which matters since any thread may call.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can unpack
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);

  // True only when a final, non-redirect head at status 200 or above arrived in full, so a failure
  // after it is a body error.
  const bool replied =
      t.headersDone && t.lastStatus >= 200 && !isFollowedRedirect(t.lastStatus, t.sawLocation);
  // The error buffer holds curl's detailed text when it wrote one; otherwise the generic text for
  // the code.
  const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedBySink)) {
    // Status 0 means no status line was ever parsed.
    if (t.lastStatus == 0) return fail("no reply");
    return HttpReply{static_cast<int>(t.lastStatus), Ok()};
  }
  if (!replied) return fail(why);
  // The reply's head arrived; its body was cut short.
  return HttpReply{static_cast<int>(t.lastStatus), Fail(NewError("reading body: {}", why))};
}

}  // namespace veyra::app
