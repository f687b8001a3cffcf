// The update check against the reference server's version service, and what the Linux
// HTTP client brings along: a proxy named by the environment (http_proxy), compression.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/application/update/version.h"
#include "server/version_service.h"
#include "tests/support/capture.h"
#include "tests/support/http_fixture.h"
#include "tests/unit/box/box_fixture.h"

namespace veyra::app {
namespace {

// What one update check left behind: its result, the captured output, the boxes it raised and
// whether it asked to end the process.
struct CheckRun {
  UpdateResult result;
  std::string log;
  std::vector<box::testing::ShownBox> boxes;
  bool ended = false;
};

// Runs CheckForUpdates once, with ending the process replaced by a flag, so a found update can be
// observed without the test exiting.
CheckRun check(const std::string& url) {
  box::testing::RecordingPresenter boxes;
  CheckRun r{};
  UpdateCheckOptions opts;
  opts.url = url;
  opts.downloadSite = "https://downloads.example";
  opts.endProcess = [&r] { r.ended = true; };
  // Capture starts before the call, so every line the check prints ends up in r.log.
  veyra::testing::StdoutCapture cap;
  r.result = CheckForUpdates(opts);
  r.log = cap.Take();
  r.boxes = boxes.Shown();
  return r;
}

TEST(UpdateCheckAgainstVersionService, CurrentNewerAndWrongPath) {
  struct Case {
    std::string latest;
    std::string path;
    UpdateResult result;
  };
  // Against 1.0.0 the current build is up to date, 1.0.1 is new, and a path the service does not
  // serve fails the check.
  for (const Case& c : {Case{"1.0.0", "/version", UpdateResult::kUpToDate},
                        Case{"1.0.1", "/version", UpdateResult::kNewVersion},
                        Case{"1.0.0", "/elsewhere", UpdateResult::kCheckFailed}}) {
    SCOPED_TRACE(c.latest + c.path);
    auto svc = server::VersionService::Start(*IP::Parse("127.0.0.1"), 0, c.latest);
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    const std::string url = "http://127.0.0.1:" + std::to_string((*svc)->LocalAddr().port) + c.path;
    const CheckRun r = check(url);
    EXPECT_EQ(r.result, c.result) << r.log;
    // The process-ending hook is called for a new version, and only then.
    EXPECT_EQ(r.ended, c.result == UpdateResult::kNewVersion);
    if (c.result == UpdateResult::kNewVersion) {
      ASSERT_EQ(r.boxes.size(), 1u);
      EXPECT_NE(r.boxes[0].text.find("A new version (1.0.1) is available!"), std::string::npos);
    }
    if (c.result == UpdateResult::kCheckFailed) {
      EXPECT_NE(r.log.find("failed with status code: 404"), std::string::npos) << r.log;
    }
    (*svc)->Stop();
  }
}

// A gzip member holding data in one stored (uncompressed) deflate block.
std::string gzipStored(const std::string& data) {
  // Reflected CRC-32 over data, one bit at a time; empty data leaves 0xffffffff, which the final
  // inversion turns into 0.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  std::string g = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  // One stored block carries at most 65535 bytes, so data must not be longer.
  const auto len = static_cast<uint16_t>(data.size());
  g += '\x01';
  g += static_cast<char>(len & 0xff);
  g += static_cast<char>(len >> 8);
  // The complement of the length follows it; for the 19-byte body below that is 0x13 0x00, then
  // 0xec 0xff.
  g += static_cast<char>(~len & 0xff);
  g += static_cast<char>((~len >> 8) & 0xff);
  g += data;
  for (int i = 0; i < 4; ++i) g += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) g += static_cast<char>((data.size() >> (8 * i)) & 0xff);
  return g;
}

// Wine's WinHTTP neither asks for nor unpacks compressed replies, so this runs here only.
TEST(UpdateCheckAgainstVersionService, CompressedRepliesAreUnpacked) {
  testing::TestHttpServer server([](const std::string& head) {
    // Compressed only when the client says it can unpack it.
    if (head.find("gzip") != std::string::npos) {
      // Only a head that mentions gzip gets the packed 1.0.0; any other gets a version unequal to
      // 1.0.0, so kUpToDate shows the packed reply was both requested and unpacked.
      return testing::HttpAnswer{testing::HttpResponse(200, gzipStored(R"({"version":"1.0.0"})"),
                                                       "Content-Encoding: gzip\r\n")};
    }
    return testing::HttpAnswer{testing::HttpResponse(200, R"({"version":"uncompressed"})")};
  });
  const CheckRun r = check(server.Url());
  EXPECT_EQ(r.result, UpdateResult::kUpToDate) << r.log;
}

TEST(UpdateCheckAgainstVersionService, AProxyFromTheEnvironmentIsUsed) {
  // The proxy gets the absolute address of a host that does not exist.
  testing::TestHttpServer proxy([](const std::string& head) {
    // A proxy is sent the full URL as the request target; any other request gets 502, which would
    // fail the check.
    if (head.starts_with("GET http://updates.invalid:7001/version HTTP/1.1\r\n")) {
      return testing::HttpAnswer{testing::HttpResponse(200, R"({"version":"1.0.0"})")};
    }
    return testing::HttpAnswer{testing::HttpResponse(502, "")};
  });
  // Both spellings of no_proxy are cleared below, so neither can exempt the host from the proxy.
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ::setenv("http_proxy", proxyUrl.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // .invalid names never resolve, so this check can only succeed through the proxy.
  const CheckRun r = check("http://updates.invalid:7001/version");
  ::unsetenv("http_proxy");
  EXPECT_EQ(r.result, UpdateResult::kUpToDate) << r.log;
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace veyra::app
