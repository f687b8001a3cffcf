// The server's pure parts: address pool, command line, version responses.
#include <gtest/gtest.h>

#include "server/address_pool.h"
#include "server/options.h"
#include "server/version_service.h"

namespace veyra::server {
namespace {

IPNet Net(const char* text) {
  std::vector<std::string> args = {"--subnet", text};
  auto o = ParseOptions(args);
  EXPECT_TRUE(o) << o.error().Text();
  return o->subnet;
}

TEST(AddressPool, HandsOutHostsAfterTheServersAddress) {
  auto pool = AddressPool::New(Net("10.8.0.0/29"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(FromU32(pool->ServerAddress()).String(), "10.8.0.1");
  EXPECT_EQ(pool->Capacity(), 5u);  // .2 .. .6
  std::vector<std::string> got;
  while (auto a = pool->Allocate()) got.push_back(FromU32(*a).String());
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6"}));
  EXPECT_EQ(pool->InUse(), 5u);
  // A released address is handed out again once the pool comes round to it.
  pool->Release(ToU32(IP::V4(10, 8, 0, 3)));
  pool->Release(ToU32(IP::V4(10, 8, 0, 3)));  // twice: ignored
  pool->Release(ToU32(IP::V4(10, 9, 0, 3)));  // not ours: ignored
  EXPECT_EQ(pool->InUse(), 4u);
  auto again = pool->Allocate();
  ASSERT_TRUE(again);
  EXPECT_EQ(FromU32(*again).String(), "10.8.0.3");
  EXPECT_FALSE(pool->Allocate());
  EXPECT_TRUE(pool->Contains(ToU32(IP::V4(10, 8, 0, 7))));
  EXPECT_FALSE(pool->Contains(ToU32(IP::V4(10, 8, 0, 8))));
}

TEST(AddressPool, RoundRobinAfterRelease) {
  auto pool = AddressPool::New(Net("10.8.0.0/24"));
  ASSERT_TRUE(pool);
  auto a = pool->Allocate();
  pool->Release(*a);
  // The next address, not the one just given back: late packets of the old session
  // do not reach a new one.
  EXPECT_EQ(FromU32(*pool->Allocate()).String(), "10.8.0.3");
}

TEST(Options, DefaultsAndValues) {
  auto d = ParseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen, "0.0.0.0:7000");
  EXPECT_EQ(d->subnet.String(), "10.8.0.0/24");
  EXPECT_EQ(d->tunName, "veyra0");
  EXPECT_FALSE(d->noTun);
  EXPECT_EQ(d->versionPort, 7001);
  EXPECT_EQ(d->latestVersion, "1.0.0");
  EXPECT_EQ(d->idleTimeout.count(), 30);

  std::vector<std::string> args = {"--listen=127.0.0.1:9000",
                                   "--subnet",
                                   "10.20.30.40/16",
                                   "--no-tun",
                                   "--version-port",
                                   "0",
                                   "--latest-version=2.0.1",
                                   "--idle-timeout",
                                   "5",
                                   "--tun",
                                   "vt1"};
  auto o = ParseOptions(args);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->listen, "127.0.0.1:9000");
  EXPECT_EQ(o->subnet.String(), "10.20.0.0/16");  // host bits cleared
  EXPECT_TRUE(o->noTun);
  EXPECT_EQ(o->versionPort, 0);
  EXPECT_EQ(o->latestVersion, "2.0.1");
  EXPECT_EQ(o->idleTimeout.count(), 5);
  EXPECT_EQ(o->tunName, "vt1");
}

TEST(Options, BadValuesAreErrors) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--listen"}, "--listen: missing value"},
      {{"--listen", "nonsense"}, "--listen: address nonsense: missing port in address"},
      {{"--subnet", "10.8.0.0"}, "--subnet 10.8.0.0: expected A.B.C.D/P"},
      {{"--subnet", "10.8.0.0/31"}, "--subnet 10.8.0.0/31: prefix length must be between 8 and 30"},
      {{"--subnet", "10.0.0.0/1"}, "--subnet 10.0.0.0/1: prefix length must be between 8 and 30"},
      {{"--subnet", "10.0.0.0/7"}, "--subnet 10.0.0.0/7: prefix length must be between 8 and 30"},
      {{"--subnet", "::1/64"}, "--subnet ::1/64: expected A.B.C.D/P"},
      {{"--subnet", "10.8.0.0/x"}, "--subnet 10.8.0.0/x: expected A.B.C.D/P"},
      {{"--version-port", "70000"}, "--version-port 70000: not a port number"},
      {{"--version-port", "-1"}, "--version-port -1: not a port number"},
      {{"--idle-timeout", "0"}, "--idle-timeout 0: 1 to 86400 seconds"},
      {{"--tun", "a-name-that-is-too-long"}, "--tun a-name-that-is-too-long: 1 to 15 characters"},
      {{"--no-tun=yes"}, "--no-tun takes no value"},
      {{"--latest-version", ""}, "--latest-version: empty"},
      {{"--latest-version", "1.0\xff"}, "--latest-version: not valid UTF-8"},
      {{"--latest-version", "\xc0\xaf"}, "--latest-version: not valid UTF-8"},
      {{"--latest-version", "1.0\xe2\x82"}, "--latest-version: not valid UTF-8"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : bad) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

TEST(VersionService, Responses) {
  const struct {
    const char* head;
    const char* status;
  } cases[] = {
      {"GET /version HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /version?os=windows HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /version HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /version\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /version SPDY/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string r = VersionResponse(c.head, "1.2.3");
    EXPECT_TRUE(r.starts_with(c.status)) << c.head << " -> " << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
  const std::string ok = VersionResponse("GET /version HTTP/1.1\r\n\r\n", "1.2.3 \"beta\"");
  EXPECT_TRUE(ok.ends_with("\r\n\r\n{\"version\":\"1.2.3 \\\"beta\\\"\"}")) << ok;
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos);
  // A version that is not UTF-8 still gets an answer instead of ending the service.
  const std::string odd = VersionResponse("GET /version HTTP/1.1\r\n\r\n", "1.0\xff");
  EXPECT_TRUE(odd.starts_with("HTTP/1.1 200 OK")) << odd;
  auto greek = ParseOptions(std::vector<std::string>{"--latest-version", "2.0-\xce\xb2"});
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->latestVersion, "2.0-\xce\xb2");
}

}  // namespace
}  // namespace veyra::server
