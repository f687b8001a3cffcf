// The Linux adapter binding, gateway discovery and tunnel bring-up against the real kernel,
// inside a network namespace made for this run ("adp-tun-<pid>").
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter/config.h"
#include "adapter/gateway/gateway.h"
#include "adapter/interface.h"
#include "adapter/linux/tun_device.h"
#include "client/tun/tunnel.h"
#include "shared/utils/exec.h"
#include "tests/support/bed_skip.h"
#include "tests/support/capture.h"

namespace veyra {
namespace {

// The parent sets this variable to the namespace name before re-running this binary under ip netns
// exec. The child then finds it set and runs the tests directly instead of making another
// namespace.
constexpr const char* kInsideEnv = "VEYRA_ADP_NETNS";
// Set by main from missingPrerequisite, or by runInsideNamespace when ip netns add fails. SetUp
// skips every test while it is non-empty, and TearDown touches routes only when it is empty.
std::string g_skip_reason;  // empty when running inside the namespace

// Output of a fixed command line (ours, no outside input).
std::string capture(const std::string& cmd) {
  std::string out;
  // Appending 2>&1 puts the command's error text into the returned string, so a failing ip call
  // shows up in assertion messages. A failed popen gives an empty string.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Fails the current test, naming the full command line and the error text, when the command does
// not succeed.
void mustRun(std::string_view program, const std::vector<std::string>& args) {
  auto st = utils::ExecCommand(program, args);
  ASSERT_TRUE(st) << utils::CommandLineText(program, args) << ": " << st.error().Text();
}

// Splits the output of ip -4 route show into lines with trailing spaces trimmed and blank lines
// dropped. A last line without a newline is still taken, because end falls back to out.size().
std::vector<std::string> routeLines() {
  std::vector<std::string> lines;
  const std::string out = capture("ip -4 route show");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

bool hasRoute(const std::string& wanted_start, const std::string& also) {
  for (const auto& l : routeLines()) {
    if (l.rfind(wanted_start, 0) == 0 && l.find(also) != std::string::npos) return true;
  }
  return false;
}

// if_nametoindex gives 0 when no interface of that name exists in the current namespace.
bool deviceExists(const char* name) { return ::if_nametoindex(name) != 0; }

IPNet subnet24() { return *IPNet::Parse("10.8.0.0/24"); }

// Internet checksum: bytes are summed as big-endian 16-bit words, with an odd last byte taken as
// the high half. Carries are folded back into the low 16 bits and the result is complemented, so
// callers must compute it while the checksum field is still zero.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet with the given protocol and payload; the header checksum is filled in.
std::vector<uint8_t> ipv4(uint8_t proto, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                          const std::vector<uint8_t>& payload) {
  // The vector starts zeroed, so TOS, identification, flags, fragment offset and the checksum
  // field are 0 when the checksum is taken.
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 in the high nibble; header length 5 words, i.e. 20 bytes.
  p[0] = 0x45;
  // Total length in big-endian order: a 13-byte payload gives 33, so p[2]=0 and p[3]=33.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  // Callers pass 1 for ICMP and 17 for UDP.
  p[9] = proto;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // Covers only the 20 header bytes; the payload is copied in afterwards and plays no part in it.
  const uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The address, prefix, MTU and name set here are the values the tests later read back through ip
// link and ip addr.
adapter::Config tunConfig() {
  adapter::UnicastConfig u;
  u.IP = IP::V4(10, 8, 0, 2);
  u.IPNet = subnet24();
  auto c = adapter::New({adapter::WithMTU(1350), adapter::WithAdapterName("VeyraConnect"),
                         adapter::WithUnicastConfig(u)});
  EXPECT_TRUE(c);
  return *c;
}

// Ends a Read that would otherwise wait for ever if the kernel never answers.
class Watchdog {
 public:
  // The thread waits up to 30 s on the shared future. If the test has not finished by then, it
  // closes the interface, so a blocked Read returns an error and the test fails instead of
  // hanging.
  explicit Watchdog(adapter::CorvelInterface& iface)
      : thread_([this, &iface] {
          if (done_.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
            (void)iface.Close();
          }
        }) {}
  // Setting the promise makes wait_for return ready at once, so the thread ends without closing
  // the interface. The join finishes before the members it uses are destroyed.
  ~Watchdog() {
    stop_.set_value();
    thread_.join();
  }

 private:
  // Members are built in declaration order: done_ needs stop_ to exist for get_future, and thread_
  // comes last so the lambda only starts once both are ready.
  std::promise<void> stop_;
  std::shared_future<void> done_ = stop_.get_future().share();
  std::thread thread_;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) VEYRA_BED_SKIP(g_skip_reason);
    // A previous test may have left the default route; every test starts without one.
    (void)utils::ExecCommand("ip", {"route", "del", "default"});
  }
  void TearDown() override {
    if (g_skip_reason.empty()) (void)utils::ExecCommand("ip", {"route", "del", "default"});
  }
  static void addDefaultRoute() {
    mustRun("ip", {"route", "add", "default", "via", "192.0.2.1", "dev", "adp-v0"});
  }
};

TEST_F(NetnsTest, TunDeviceGetsAddressMTUAndLinkAndCarriesPacketsBothWays) {
  const adapter::Config cfg = tunConfig();
  auto made = adapter::NewCorvelInterface(&cfg);
  ASSERT_TRUE(made) << made.error().Text();
  adapter::CorvelInterface& iface = **made;
  Watchdog dog(iface);
  // The link must be up before the ip link output below can show the UP flag.
  ASSERT_TRUE(iface.SetStatus(adapter::StatusUp));

  const std::string link = capture("ip -o link show VeyraConnect");
  EXPECT_NE(link.find("mtu 1350"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  const std::string addr = capture("ip -o -4 addr show dev VeyraConnect");
  EXPECT_NE(addr.find("inet 10.8.0.2/24"), std::string::npos) << addr;
  auto index = iface.GetAdapterIndex();
  ASSERT_TRUE(index);
  EXPECT_EQ(static_cast<unsigned>(*index), ::if_nametoindex("VeyraConnect"));
  // The test expects the LUID to carry the interface index in bits 24 to 47: index 5 gives (LUID
  // >> 24) & 0xffffff == 5.
  EXPECT_EQ(iface.GetAdapterLUID()->ToUint64() >> 24 & 0xffffff, static_cast<uint64_t>(*index));
  EXPECT_EQ(iface.GetAdapterGUID()->String(), "00000000-0000-0000-0000-000000000000");
  // Configuring the same address again counts as done.
  EXPECT_TRUE(iface.SetUnicastIpAddressEntry(*cfg.UnicastConfig));

  // Into the adapter: an echo request from a peer in the subnet; the kernel answers back
  // through the adapter.
  std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'v', 'e', 'y', 'r', 'a'};
  // ICMP echo request (type 8, code 0, id 0x1234, sequence 1). The checksum covers the whole
  // message while bytes 2 and 3 are still zero.
  const uint16_t c = checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  auto w = iface.Write(ipv4(1, {10, 8, 0, 1}, {10, 8, 0, 2}, icmp));
  ASSERT_TRUE(w) << w.error().Text();
  // Taken without waiting (TryRead answers 0 while nothing is queued), as a burst reader
  // takes what the device holds.
  bool reply = false;
  // Counts reads that found nothing, reported if the reply never comes.
  int empty = 0;
  std::array<uint8_t, 1606> buf;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!reply && std::chrono::steady_clock::now() < until) {
    auto r = iface.TryRead(buf);
    ASSERT_TRUE(r) << r.error().Text();
    const size_t n = *r;
    if (n == 0) {
      ++empty;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // 28 bytes are the minimum for a 20-byte IPv4 header plus an 8-byte ICMP header. The check
    // also requires version 4 and protocol 1.
    if (n < 28 || buf[0] >> 4 != 4 || buf[9] != 1) continue;  // IPv6 chatter and the like
    // An echo reply (type 0 at offset 20) with the same id, from 10.x.x.2 to 10.x.x.1, and exactly
    // as long as the request.
    reply = buf[20] == 0 && buf[24] == 0x12 && buf[25] == 0x34 && buf[12] == 10 && buf[15] == 2 &&
            buf[16] == 10 && buf[19] == 1 && n == 20 + icmp.size();
  }
  EXPECT_TRUE(reply) << "no echo reply from the kernel (" << empty << " empty reads)";
  // With the reply taken, an empty device answers 0 at once.
  bool drained = false;
  // Up to 100 tries, since unrelated packets may still be queued; the first read that returns 0
  // ends the loop.
  for (int i = 0; i < 100 && !drained; ++i) {
    auto r = iface.TryRead(buf);
    ASSERT_TRUE(r) << r.error().Text();
    drained = *r == 0;
  }
  EXPECT_TRUE(drained);

  // Into the adapter: a UDP datagram for a socket bound to the adapter's address.
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6000);
  a.sin_addr.s_addr = htonl(0x0a080002);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // With a 10 s receive timeout, recv returns -1 instead of blocking for ever if the datagram is
  // never delivered.
  timeval tv{10, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // UDP header: source port 0x15b3 (5555), destination 0x1770 (6000, as bound above), length 13
  // (8-byte header plus 5 bytes). Checksum 0 means none for IPv4.
  std::vector<uint8_t> udp = {0x15, 0xb3, 0x17, 0x70, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(iface.Write(ipv4(17, {10, 8, 0, 1}, {10, 8, 0, 2}, udp)));
  char got[32] = {};
  const ssize_t gn = ::recv(rx, got, sizeof got, 0);
  EXPECT_EQ(gn, 5) << std::strerror(errno);
  EXPECT_EQ(std::string(got, 5), "hello");
  ::close(rx);

  // Out of the adapter: a datagram the system routes into the subnet.
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = htonl(0x0a08004d);  // 10.8.0.77
  ASSERT_EQ(::sendto(tx, "ping!", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ::close(tx);
  bool seen = false;
  // Each Read blocks until a packet comes, and other traffic may arrive first, so up to 50 packets
  // are examined.
  for (int i = 0; i < 50 && !seen; ++i) {
    auto r = iface.Read(buf);
    ASSERT_TRUE(r) << r.error().Text();
    const size_t n = *r;
    seen = n == 33 && buf[0] == 0x45 && buf[9] == 17 && buf[19] == 77 && buf[22] == 0x27 &&
           buf[23] == 0x0f && std::memcmp(&buf[28], "ping!", 5) == 0;
  }
  EXPECT_TRUE(seen) << "the datagram never left through the adapter";

  EXPECT_TRUE(iface.Close());
  EXPECT_FALSE(deviceExists("VeyraConnect")) << "closing removes the device";
  // After Close, reads report ErrTunClosed rather than 0.
  auto after = iface.TryRead(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), adapter::ErrTunClosed())) << after.error().Text();
}

TEST_F(NetnsTest, CloseInterruptsABlockedReadPromptlyAndOnlyOnce) {
  const adapter::Config cfg = tunConfig();
  auto made = adapter::NewCorvelInterface(&cfg);
  ASSERT_TRUE(made) << made.error().Text();
  adapter::CorvelInterface& iface = **made;
  ASSERT_TRUE(iface.SetStatus(adapter::StatusUp));

  // Receives the first failed Read result from the pump thread.
  std::promise<Result<size_t>> result;
  std::thread pump([&] {
    std::array<uint8_t, 1606> buf;
    // Keep reading past whatever the kernel sends by itself; only Close ends this.
    for (;;) {
      auto r = iface.Read(buf);
      if (!r) {
        result.set_value(r);
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block in poll()
  const auto start = std::chrono::steady_clock::now();
  // Close runs on its own thread while the pump is blocked in Read, which is the situation this
  // test measures.
  std::thread closer([&] { EXPECT_TRUE(iface.Close()); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  closer.join();
  pump.join();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), adapter::ErrTunClosed())) << r.error().Text();
  // Figure for the report, not a timing assertion.
  std::printf("close-to-read-return: %.3f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
  EXPECT_FALSE(deviceExists("VeyraConnect"));
  EXPECT_TRUE(iface.Close()) << "a second close succeeds and does nothing";
}

// Read system calls this thread has made so far.
long readCallsOfThisThread() {
  // The syscr field of this file counts read-type system calls made by the calling thread. -1
  // comes back when the file cannot be opened or has no such field.
  std::FILE* f = std::fopen("/proc/thread-self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  long n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Only the line beginning with syscr: matches; other lines leave n as it was.
    if (std::sscanf(line, "syscr: %ld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

TEST_F(NetnsTest, AReadAfterTheDeviceWasFoundEmptySleepsBeforeItReads) {
  const adapter::Config cfg = tunConfig();
  auto made = adapter::NewCorvelInterface(&cfg);
  ASSERT_TRUE(made) << made.error().Text();
  adapter::CorvelInterface& iface = **made;
  Watchdog dog(iface);
  ASSERT_TRUE(iface.SetStatus(adapter::StatusUp));
  if (readCallsOfThisThread() < 0) GTEST_SKIP() << "no /proc/thread-self/io to count reads";

  std::array<uint8_t, 1606> buf;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The pump's last look at the end of a burst: the device is empty.
    for (;;) {
      auto r = iface.TryRead(buf);
      ASSERT_TRUE(r) << r.error().Text();
      if (*r == 0) break;
    }
    // Sends after 50 ms, so the Read below starts on an empty device and must wait for this
    // datagram.
    std::thread later([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9999);
      to.sin_addr.s_addr = htonl(0x0a08004d);  // 10.8.0.77, through the adapter
      (void)::sendto(tx, "later", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(tx);
    });
    const long before = readCallsOfThisThread();
    auto r = iface.Read(buf);
    const long reads = readCallsOfThisThread() - before - 1;  // less the look at /proc
    later.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_GT(*r, 0u);
    // Sleeping first, then one read that finds the packet; a look before the sleep
    // would find the device as empty as the last one did.
    EXPECT_EQ(reads, 1);
  }
  EXPECT_TRUE(iface.Close());
}

TEST_F(NetnsTest, NameInUseFailsCreationCleanly) {
  const adapter::Config cfg = tunConfig();
  auto first = adapter::NewCorvelInterface(&cfg);
  ASSERT_TRUE(first) << first.error().Text();
  // Same name as the open first device, so creation fails at TUNSETIFF; the check below looks at
  // the message prefix only.
  auto second = adapter::NewCorvelInterface(&cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().Text().rfind("failed to create tun adapter: TUNSETIFF VeyraConnect: ", 0), 0u)
      << second.error().Text();
  EXPECT_TRUE(deviceExists("VeyraConnect")) << "the first device is not disturbed";
  EXPECT_TRUE((*first)->Close());
}

TEST_F(NetnsTest, GatewayDiscoveryReadsTheMainTable) {
  // SetUp deleted any default route, so discovery must fail with ErrNoGateway here.
  auto none = adapter::DiscoverGatewayIPv4();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), adapter::ErrNoGateway()));
  addDefaultRoute();
  auto gw = adapter::DiscoverGatewayIPv4();
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(gw->String(), "192.0.2.1");
  // A route in another table is not the machine's default.
  mustRun("ip", {"route", "del", "default"});
  mustRun("ip", {"route", "add", "default", "via", "192.0.2.9", "dev", "adp-v0", "table", "100"});
  EXPECT_FALSE(adapter::DiscoverGatewayIPv4());
  // TearDown deletes only the main table's default route, so table 100 is emptied here.
  mustRun("ip", {"route", "flush", "table", "100"});
}

TEST_F(NetnsTest, TunnelAddsBothRoutesAndCloseRemovesThemAndTheDevice) {
  addDefaultRoute();
  const UDPAddr server{IP::V4(198, 51, 100, 7), 7000};
  // The second round shows that Close leaves nothing behind that would stop a new bring-up.
  for (int round = 0; round < 2; ++round) {  // a reconnect brings it up again
    SCOPED_TRACE(round);
    // Collects the tunnel's log lines for the checks and failure messages below.
    testing::StdoutCapture cap;
    auto t = tun::NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), server);
    const std::string out = cap.Take();
    ASSERT_TRUE(t) << t.error().Text() << "\n" << out;
    EXPECT_TRUE(hasRoute("198.51.100.7 via 192.0.2.1 dev adp-v0", "metric 5")) << out;
    EXPECT_TRUE(hasRoute("10.8.0.0/24 dev VeyraConnect", "metric 5")) << out;
    EXPECT_TRUE(hasRoute("default via 192.0.2.1", "")) << "the default route stays";
    // No resolvectl here: the DNS step warns and the bring-up goes on.
    if (!utils::LookPath("resolvectl")) {
      EXPECT_NE(out.find("[TUNNEL-WIN] Failed to set DNS servers: "), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[TUNNEL-WIN] Initialization complete."), std::string::npos);

    testing::StdoutCapture cap2;
    EXPECT_TRUE((*t)->Close(server));
    (void)cap2.Take();
    EXPECT_FALSE(hasRoute("198.51.100.7", ""));
    EXPECT_FALSE(hasRoute("10.8.0.0/24", ""));
    EXPECT_FALSE(deviceExists("VeyraConnect"));
    EXPECT_TRUE(hasRoute("default via 192.0.2.1", ""));
  }
}

TEST_F(NetnsTest, TunnelWithoutGatewayLeavesNoAdapter) {
  testing::StdoutCapture cap;
  auto t =
      tun::NewVeyraTunnel(IP::V4(10, 8, 0, 2), subnet24(), UDPAddr{IP::V4(198, 51, 100, 7), 7000});
  const std::string out = cap.Take();
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), adapter::ErrNoGateway()));
  EXPECT_EQ(t.error().Text(), "no gateway found");
  EXPECT_FALSE(deviceExists("VeyraConnect"));
  EXPECT_TRUE(routeLines().size() == 1) << "only the veth's own subnet route is left";
  EXPECT_NE(out.find("[ERROR] "), std::string::npos);
}

// ---- running inside a namespace of our own ----

std::string missingPrerequisite() {
  // Root is needed to make namespaces and TUN devices. An empty result means every prerequisite is
  // present.
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!utils::LookPath("ip")) return "no ip tool";
  return "";
}

// Deletes namespaces a killed earlier run left behind.
void removeStaleNamespaces() {
  const std::string list = capture("ip netns list");
  size_t pos = 0;
  // Namespaces are named adp-tun-<pid> of the process that made them.
  while ((pos = list.find("adp-tun-", pos)) != std::string::npos) {
    size_t end = pos;
    while (end < list.size() && list[end] != ' ' && list[end] != '\n') ++end;
    const std::string name = list.substr(pos, end - pos);
    // Skips the 8 characters of "adp-tun-": "adp-tun-4242" gives 4242.
    const int pid = std::atoi(name.c_str() + 8);
    // kill with signal 0 only probes the process: ESRCH means it no longer exists. Any other
    // outcome, such as EPERM, keeps the namespace.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      (void)utils::ExecCommand("ip", {"netns", "del", name});
    }
    pos = end;
  }
}

int runInsideNamespace(int argc, char** argv) {
  removeStaleNamespaces();
  // Carrying this process's pid keeps the namespace safe from another run's stale check while this
  // one is alive.
  const std::string ns = "adp-tun-" + std::to_string(::getpid());
  if (auto st = utils::ExecCommand("ip", {"netns", "add", ns}); !st) {
    g_skip_reason = "ip netns add failed: " + st.error().Text();
    return -1;
  }
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"netns", "exec", ns};
    full.insert(full.end(), args.begin(), args.end());
    return utils::ExecCommand("ip", full);
  };
  bool ok = run({"ip", "link", "set", "lo", "up"}) &&
            run({"ip", "link", "add", "adp-v0", "type", "veth", "peer", "name", "adp-v1"}) &&
            run({"ip", "addr", "add", "192.0.2.2/24", "dev", "adp-v0"}) &&
            run({"ip", "link", "set", "adp-v1", "up"}) &&
            run({"ip", "link", "set", "adp-v0", "up"});
  int code = 1;
  if (!ok) {
    std::fprintf(stderr, "could not set up namespace %s\n", ns.c_str());
  } else {
    // The child runs this same binary, found through /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"ip", "netns", "exec", ns, self};
    // Test arguments such as filters are passed on to the child.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::setenv(kInsideEnv, ns.c_str(), 1);
    // Flushing first keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execvp("ip", cargs.data());
      ::_exit(127);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child's exit code becomes this run's result; 1 is used when fork failed or the child did
    // not exit normally.
    code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  (void)utils::ExecCommand("ip", {"netns", "del", ns});
  return code;
}

}  // namespace
}  // namespace veyra

int main(int argc, char** argv) {
  using namespace veyra;
  // Unset only in the outer process; inside the namespace the child skips straight to running the
  // tests with an empty skip reason.
  if (std::getenv(kInsideEnv) == nullptr) {
    g_skip_reason = missingPrerequisite();
    if (g_skip_reason.empty()) {
      const int code = runInsideNamespace(argc, argv);
      // A result of -1 means the namespace could not be made: g_skip_reason is set, so the tests
      // run here and all skip.
      if (code >= 0) return code;
      // The namespace could not be made: run to report every test as skipped.
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
