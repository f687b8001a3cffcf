// The update check against a small in-test HTTP server (Linux, and Windows under Wine),
// through the platform's real HTTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/application/update/version.h"
#include "tests/support/capture.h"
#include "tests/support/http_fixture.h"
#include "tests/unit/box/box_fixture.h"

namespace veyra::app {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpResponse;
using testing::TestHttpServer;

// The box text must name this site verbatim; see the expected notice below.
constexpr const char* kSite = "https://downloads.example/veyra";

// What one check produced, plus how long CheckForUpdates alone took.
struct Outcome {
  UpdateResult result;
  std::string log;
  std::vector<box::testing::ShownBox> boxes;
  bool ended = false;
  std::chrono::steady_clock::duration took;
};

// Same shape as a single check run: stdout is captured, boxes are recorded and the process-ending
// hook is replaced by a flag; the 5000 ms default is what the stalling-body test measures against.
Outcome runCheck(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
  box::testing::RecordingPresenter boxes;
  Outcome o{};
  UpdateCheckOptions opts;
  opts.url = url;
  opts.downloadSite = kSite;
  opts.timeout = timeout;
  opts.endProcess = [&o] { o.ended = true; };
  veyra::testing::StdoutCapture cap;
  const auto start = std::chrono::steady_clock::now();
  o.result = CheckForUpdates(opts);
  // Only the call itself is timed, not setting up the capture or reading it.
  o.took = std::chrono::steady_clock::now() - start;
  o.log = cap.Take();
  o.boxes = boxes.Shown();
  return o;
}

TEST(UpdateCheck, RepliesAndWhatTheyLeadTo) {
  struct Case {
    const char* name;
    std::string reply;  // whole HTTP response
    UpdateResult result;
    std::string logText;                // a line that must be there
    std::optional<std::string> latest;  // the version the notice names
  };
  // The reported version is compared as an exact string against the current 1.0.0: older,
  // blank-padded or empty values all count as new, a key in another case still matches, text after
  // the first JSON value is ignored, and a non-2xx status fails even with a valid body.
  const std::vector<Case> cases = {
      {"current", HttpResponse(200, R"({"version":"1.0.0"})"), UpdateResult::kUpToDate,
       "[VERSION] Application is up to date.\r\n", std::nullopt},
      {"newer", HttpResponse(200, R"({"version": "1.0.1"})"), UpdateResult::kNewVersion,
       "] [WARN] [version.cpp:", "1.0.1"},
      {"older counts as new", HttpResponse(200, R"({"version":"0.9.0"})"),
       UpdateResult::kNewVersion, "Update available. Current: 1.0.0, Latest: 0.9.0\r\n", "0.9.0"},
      {"leading blank", HttpResponse(200, R"({"version":" 1.0.0"})"), UpdateResult::kNewVersion,
       "Update available. Current: 1.0.0, Latest:  1.0.0\r\n", " 1.0.0"},
      {"empty object", HttpResponse(200, "{}"), UpdateResult::kNewVersion,
       "[VERSION] Latest version reported by server: \r\n", ""},
      {"null version", HttpResponse(200, R"({"version":null})"), UpdateResult::kNewVersion,
       "[VERSION] Latest version reported by server: \r\n", ""},
      {"key in another case", HttpResponse(200, R"({"Version":"1.0.0","other":[1,2]})"),
       UpdateResult::kUpToDate, "[VERSION] Latest version reported by server: 1.0.0\r\n",
       std::nullopt},
      {"first value only", HttpResponse(200, R"({"version":"1.0.0"} trailing junk)"),
       UpdateResult::kUpToDate, "[VERSION] Application is up to date.\r\n", std::nullopt},
      {"number", HttpResponse(200, R"({"version":100})"), UpdateResult::kCheckFailed,
       "[VERSION] Failed to parse version response: cannot decode a JSON number as the string "
       "field \"version\"\r\n",
       std::nullopt},
      {"not an object", HttpResponse(200, R"(["1.0.0"])"), UpdateResult::kCheckFailed,
       "[VERSION] Failed to parse version response: cannot decode a JSON array", std::nullopt},
      {"not JSON", HttpResponse(200, "<html>"), UpdateResult::kCheckFailed,
       "[VERSION] Failed to parse version response: ", std::nullopt},
      {"empty body", HttpResponse(200, ""), UpdateResult::kCheckFailed,
       "[VERSION] Failed to parse version response: EOF\r\n", std::nullopt},
      {"404", HttpResponse(404, "not here"), UpdateResult::kCheckFailed,
       "failed with status code: 404\r\n", std::nullopt},
      {"500 with a version", HttpResponse(500, R"({"version":"1.0.0"})"),
       UpdateResult::kCheckFailed, "failed with status code: 500\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case; the handler answers every request with the case's whole response,
    // whatever the head says.
    TestHttpServer server([&](const std::string&) { return HttpAnswer{c.reply}; });
    const Outcome o = runCheck(server.Url());
    EXPECT_EQ(o.result, c.result);
    // Every outcome starts with the same tagged INFO line naming the current version.
    EXPECT_NE(o.log.find("[INFO] [version.cpp:"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("[VERSION] Checking for updates... Current version: 1.0.0\r\n"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find(c.logText), std::string::npos) << o.log;
    if (c.result == UpdateResult::kCheckFailed) {
      EXPECT_NE(o.log.find("] [WARN] [version.cpp:"), std::string::npos) << o.log;
      // Case names starting with 4 or 5 are the status-code cases, 404 and 500, whose warning
      // names the URL that was asked.
      if (std::string(c.name).starts_with("4") || std::string(c.name).starts_with("5")) {
        EXPECT_NE(o.log.find("[VERSION] Update check from " + server.Url() +
                             " failed with status code: "),
                  std::string::npos)
            << o.log;
      }
    }
    // The process is asked to end exactly when a notice is shown, even when the named version is
    // empty.
    EXPECT_EQ(o.ended, c.latest.has_value());
    if (c.latest) {
      ASSERT_EQ(o.boxes.size(), 1u);
      const std::string text = "A new version (" + *c.latest +
                               ") is available!\n\nYou are currently using version 1.0.0. "
                               "Please visit https://downloads.example/veyra to download the "
                               "latest update.";
      EXPECT_EQ(o.boxes[0].text, text);
      EXPECT_EQ(o.boxes[0].title, "Warning!");
      EXPECT_EQ(o.boxes[0].flags, box::kIconWarning);
      // The untagged line first, then the box's own line with the whole notice.
      const size_t untagged =
          o.log.find("Update available. Current: 1.0.0, Latest: " + *c.latest + "\r\n");
      ASSERT_NE(untagged, std::string::npos) << o.log;
      // The two characters before the message close the level/location prefix, so no [VERSION] tag
      // sits between them.
      EXPECT_EQ(o.log.substr(untagged - 2, 2), "] ") << "the line has no component tag";
      EXPECT_GT(o.log.find("A new version (" + *c.latest + ")"), untagged) << o.log;
    } else {
      EXPECT_TRUE(o.boxes.empty());
      EXPECT_EQ(o.log.find("Update available"), std::string::npos) << o.log;
    }
  }
}

TEST(UpdateCheck, UnreachableServiceIsAWarningAndTheClientGoesOn) {
  // Listen on a free port and let the listener close at the end of the block, which leaves a port
  // that refuses connections.
  uint16_t closedPort = 0;
  {
    auto l = net::tcp::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    closedPort = (*l)->Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/version";
  const Outcome o = runCheck(url);
  EXPECT_EQ(o.result, UpdateResult::kCheckFailed);
  EXPECT_FALSE(o.ended);
  EXPECT_NE(o.log.find("] [WARN] [version.cpp:"), std::string::npos) << o.log;
  EXPECT_NE(
      o.log.find("[VERSION] Failed to check for updates from " + url + ": Get \"" + url + "\": "),
      std::string::npos)
      << o.log;
  // A refused connection fails at once, well inside the 5 s timeout plus slack.
  EXPECT_LT(o.took, 6s);
}

TEST(UpdateCheck, RedirectsAreFollowed) {
  TestHttpServer server([](const std::string& head) {
    // Only the first request is redirected, with a relative Location; every other request gets the
    // current version.
    if (head.starts_with("GET /version ")) {
      return HttpAnswer{
          "HTTP/1.1 302 Found\r\nLocation: /v2/version\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n"};
    }
    return HttpAnswer{HttpResponse(200, R"({"version":"1.0.0"})")};
  });
  const Outcome o = runCheck(server.Url());
  EXPECT_EQ(o.result, UpdateResult::kUpToDate) << o.log;
  const auto requests = server.Requests();
  // Two requests: the original one and one to the path the redirect named, on the same host.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /v2/version HTTP/1.1\r\n")) << requests[1];
}

TEST(UpdateCheck, ABodyThatStallsCostsTheTimeoutAndIsADecodeFailure) {
  TestHttpServer server([](const std::string&) {
    // The head promises 40 bytes, but only the 6 of {"vers are sent and the connection stays open,
    // so the client waits out its timeout while reading the body.
    return HttpAnswer{HttpResponse(200, R"({"vers)", "", 40), /*stall=*/true};
  });
  const Outcome o = runCheck(server.Url());
  EXPECT_EQ(o.result, UpdateResult::kCheckFailed);
  EXPECT_FALSE(o.ended);
  EXPECT_NE(o.log.find("[VERSION] Failed to parse version response: reading body: "),
            std::string::npos)
      << o.log;
  // The 5000 ms default timeout is spent; 4900 ms leaves room for timer coarseness.
  EXPECT_GE(o.took, 4900ms);
  EXPECT_LT(o.took, 30s);
}

TEST(UpdateCheck, AServerSilentAfterTheRequestIsARequestFailure) {
  TestHttpServer server([](const std::string&) { return HttpAnswer{"", false, true}; });
  // With no response head the failure is reported as a failed request, not a parse error; 1000 ms
  // keeps the wait short.
  const Outcome o = runCheck(server.Url(), 1000ms);
  EXPECT_EQ(o.result, UpdateResult::kCheckFailed);
  EXPECT_NE(o.log.find("[VERSION] Failed to check for updates from " + server.Url() + ": Get \""),
            std::string::npos)
      << o.log;
}

TEST(UpdateCheck, ACompleteFirstValueEndsTheExchangeWithoutWaitingForTheRest) {
  // The head promises more than is sent, and the connection stays open.
  TestHttpServer server([](const std::string&) {
    // The 19-byte value is complete, although 400 bytes are promised.
    return HttpAnswer{HttpResponse(200, R"({"version":"1.0.0"})", "", 400), /*stall=*/true};
  });
  // The 60 s timeout is far above the 30 s bound, so passing shows the client stopped reading once
  // the first value was settled instead of waiting for the promised bytes.
  const Outcome o = runCheck(server.Url(), 60000ms);
  EXPECT_EQ(o.result, UpdateResult::kUpToDate) << o.log;
  EXPECT_LT(o.took, 30s);
}

// decodeVersionReply alone: leading whitespace is skipped and only the first value is read, keys
// match in any case with a later one winning, a missing key gives an empty string, and a
// non-string value, a non-object top level or a cut-short object is an error.
TEST(UpdateCheck, DecodingTable) {
  struct Case {
    std::string body;
    std::optional<std::string> version;  // nullopt: a decoding error
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.0.0"})", "1.0.0"},
      {R"(  {"VERSION":"2"} {"version":"3"})", "2"},
      {R"({"version":"a","Version":"b"})", "b"},  // a later key wins
      {R"({"other":1})", ""},
      {R"({"version":true})", std::nullopt},
      {R"({"version":{"x":1}})", std::nullopt},
      {"null", std::nullopt},
      {"\"1.0.0\"", std::nullopt},
      {R"({"version":"1.0.0")", std::nullopt},  // cut short
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::string> v = decodeVersionReply(c.body);
    ASSERT_EQ(v.has_value(), c.version.has_value()) << (v ? *v : v.error().Text());
    if (v) {
      EXPECT_EQ(*v, *c.version);
    }
  }
  // A reply is settled once its first value is complete or the bytes are not JSON at all; a string
  // still open, as in the first call, is not.
  EXPECT_FALSE(versionReplySettled(R"({"version":"1.0)"));
  EXPECT_TRUE(versionReplySettled(R"({"version":"1.0.0"})"));
  EXPECT_TRUE(versionReplySettled("<html>"));
}

}  // namespace
}  // namespace veyra::app
