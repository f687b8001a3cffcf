// The server's pure parts: address pool, command line, version responses; the version
// service against idle and slow connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/address_pool.h"
#include "server/options.h"
#include "server/version_service.h"

namespace veyra::server {
namespace {

// Builds a subnet through the same --subnet parsing the server uses, so host bits are cleared and
// prefix limits apply; a rejected text makes the calling test fail.
IPNet Net(const char* text) {
  std::vector<std::string> args = {"--subnet", text};
  auto o = ParseOptions(args);
  EXPECT_TRUE(o) << o.error().Text();
  return o->subnet;
}

// A /29 holds eight addresses: .0 is the network, .1 goes to the server and .7 is broadcast, which
// leaves .2 to .6 for five clients, handed out in ascending order.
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
  // Once .3 is taken again every host address is in use, so Allocate returns an empty result
  // rather than wrapping or reusing.
  EXPECT_FALSE(pool->Allocate());
  // Contains covers the whole /29 block, .7 included even though it is never handed out, while .8
  // already belongs to the next block.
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
  // An empty argument list yields every default; workers 0 lies inside the accepted 0 to 256 range
  // checked in BadValuesAreErrors.
  auto d = ParseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen, "0.0.0.0:7000");
  EXPECT_EQ(d->subnet.String(), "10.8.0.0/24");
  EXPECT_EQ(d->tunName, "veyra0");
  EXPECT_FALSE(d->noTun);
  EXPECT_EQ(d->versionPort, 7001);
  EXPECT_EQ(d->latestVersion, "1.0.0");
  EXPECT_EQ(d->idleTimeout.count(), 30);
  EXPECT_EQ(d->maxSessions, 2048u);
  EXPECT_EQ(d->maxSessionsPerAddress, 8u);
  EXPECT_EQ(d->workers, 0u);

  // The list mixes the --name=value and --name value forms to show that the parser accepts both,
  // with --no-tun as a bare flag that takes no value.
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
                                   "vt1",
                                   "--max-sessions=300",
                                   "--max-sessions-per-address",
                                   "2",
                                   "--workers",
                                   "3"};
  auto o = ParseOptions(args);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->listen, "127.0.0.1:9000");
  EXPECT_EQ(o->subnet.String(), "10.20.0.0/16");  // host bits cleared
  EXPECT_TRUE(o->noTun);
  // Port 0 is accepted here, unlike 70000 and -1, and the service tests below start on port 0 and
  // read the bound port back.
  EXPECT_EQ(o->versionPort, 0);
  EXPECT_EQ(o->latestVersion, "2.0.1");
  EXPECT_EQ(o->idleTimeout.count(), 5);
  EXPECT_EQ(o->tunName, "vt1");
  EXPECT_EQ(o->maxSessions, 300u);
  EXPECT_EQ(o->maxSessionsPerAddress, 2u);
  EXPECT_EQ(o->workers, 3u);
}

// Each entry pairs an argument list with the exact error text. Prefixes outside 8 to 30 are
// refused by range, while IPv6 or non-numeric prefixes fail as malformed. Truncated and overlong
// UTF-8 in --latest-version is refused.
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
      {{"--max-sessions", "0"}, "--max-sessions 0: 1 to 1000000"},
      {{"--max-sessions", "many"}, "--max-sessions many: 1 to 1000000"},
      {{"--max-sessions-per-address", "0"}, "--max-sessions-per-address 0: 1 to 1000000"},
      {{"--max-sessions-per-address"}, "--max-sessions-per-address: missing value"},
      {{"--workers", "257"}, "--workers 257: 0 to 256"},
      {{"--workers", "-2"}, "--workers -2: 0 to 256"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  // ASSERT_FALSE stops at the first argument set that was accepted, reporting its first argument,
  // because a success has no error text to compare.
  for (const auto& c : bad) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

// VersionResponse turns a raw request head into a full HTTP/1.1 reply: GET on /version, with or
// without a query, gets 200; another path gets 404; another method gets 405; a request line
// without a recognised HTTP version gets 400.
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
    // Every reply, error or not, announces Connection: close, so the client reads until the
    // service closes the connection.
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
  const std::string ok = VersionResponse("GET /version HTTP/1.1\r\n\r\n", "1.2.3 \"beta\"");
  // The version is placed in a JSON body with its quotes escaped: the version 1.2.3 "beta" is
  // written as "1.2.3 \"beta\"" inside the object.
  EXPECT_TRUE(ok.ends_with("\r\n\r\n{\"version\":\"1.2.3 \\\"beta\\\"\"}")) << ok;
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos);
  // A version that is not UTF-8 still gets an answer instead of ending the service.
  const std::string odd = VersionResponse("GET /version HTTP/1.1\r\n\r\n", "1.0\xff");
  EXPECT_TRUE(odd.starts_with("HTTP/1.1 200 OK")) << odd;
  // Valid multi-byte UTF-8 passes the option checks unchanged, unlike the broken sequences refused
  // in BadValuesAreErrors.
  auto greek = ParseOptions(std::vector<std::string>{"--latest-version", "2.0-\xce\xb2"});
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->latestVersion, "2.0-\xce\xb2");
}

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.0.0.x).
int ConnectFrom(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the service sends until it closes (or `limit` passes).
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  // A single deadline covers the whole read, so poll's timeout shrinks on each round. The loop
  // stops at that deadline, on a poll error or timeout, or when recv returns 0 (peer closed) or
  // fails.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Get(const char* from, uint16_t port) {
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return "connect failed";
  const std::string req = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string r = ReadAll(fd, std::chrono::seconds(15));
  ::close(fd);
  return r;
}

// Owns one case's idle connections and closes them all when the case ends, including when an
// ASSERT leaves the loop early.
struct IdleFlood {
  std::vector<int> fds;
  ~IdleFlood() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(VersionService, HonestRequestsAreAnsweredDespiteIdleConnections) {
  // Port 0 lets the system pick a free port; LocalAddr reports the one actually bound.
  auto svc = VersionService::Start(IP::V4(127, 0, 0, 1), 0, "7.7.7");
  ASSERT_TRUE(svc) << svc.error().Text();
  const uint16_t port = (*svc)->LocalAddr().port;
  struct Case {
    const char* name;
    int addresses;  // idle connections come from 127.0.0.10 onwards, this many addresses
    int perAddress;
  };
  // One host with many connections (the per-address cap), and enough hosts to take
  // every slot (the head deadline frees them; new ones wait in the listen queue).
  const Case cases[] = {{"one host", 1, 60}, {"many hosts", 40, 1}};
  for (const Case& c : cases) {
    IdleFlood flood;
    for (int a = 0; a < c.addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(10 + a);
      for (int i = 0; i < c.perAddress; ++i) {
        const int fd = ConnectFrom(from.c_str(), port);
        ASSERT_GE(fd, 0) << c.name;
        flood.fds.push_back(fd);
      }
    }
    const std::string r = Get("127.0.0.1", port);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << c.name << ": " << r;
    EXPECT_NE(r.find("\"7.7.7\""), std::string::npos) << c.name;
  }
}

TEST(VersionService, ASlowHeadIsCutOffAtItsDeadline) {
  auto svc = VersionService::Start(IP::V4(127, 0, 0, 1), 0, "7.7.7");
  ASSERT_TRUE(svc) << svc.error().Text();
  const int fd = ConnectFrom("127.0.0.1", (*svc)->LocalAddr().port);
  ASSERT_GE(fd, 0);
  // A byte every 200 ms keeps a per-read time-out alive forever; the head's own
  // deadline does not move.
  const std::string req = "GET /version HTTP/1.1\r\nHost: slow\r\n";
  // The head never ends with its blank line, so the service can never see a complete request. At
  // 35 bytes and at most 200 ms of waiting per byte, the trickle lasts about 7 s if nothing comes
  // back.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : req) {
    // A failed send means the service has already dropped the connection; MSG_NOSIGNAL turns the
    // SIGPIPE into an error return.
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // recv returning 0 or an error counts as closed; a received byte, such as part of an error
    // reply, lets the trickle continue.
    if (::poll(&p, 1, 200) > 0) {
      char b;
      if (::recv(fd, &b, 1, 0) <= 0) {
        closed = true;
        break;
      }
    }
  }
  ::close(fd);
  // The test passes only if the service gave up on the connection before all 35 bytes had been
  // sent.
  EXPECT_TRUE(closed) << "the trickling head was still being read after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()
                      << " ms";
}

}  // namespace
}  // namespace veyra::server
