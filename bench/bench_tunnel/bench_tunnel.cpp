// Tunnel benchmark: the real client (veyra-connect --headless) and the reference server in
// network namespaces of its own (tests/tools/netns_lab), with real TUN devices.
//
//   rtt     ping from the client namespace to the server's tunnel address 10.8.0.1 (client
//           connected straight to the server) against ping to the server's public address
//           over the bare veth, in alternating rounds; p50 of each and the difference.
//   game    a game-like flow through the tunnel: 60 UDP datagrams a second of 100 bytes
//           each way at once (client -> 10.8.0.1 and 10.8.0.1 -> client), one-way latency
//           from time stamps on the shared monotonic clock. Once through the relay without
//           loss (the base) and once through the relay dropping 5% of the datagrams in each
//           direction. A datagram counts as delivered when it arrives before the end.
//
//   anchor  userspace WireGuard (wireguard-go) between the same two namespaces over the same
//           veth, as the yardstick: pings of 56 and 1200 bytes through both tunnels and
//           over the bare veth, interleaved round by round, with the wake-ups and CPU
//           time both ends of each tunnel spend per ping (/proc/<pid>/task/*/schedstat),
//           and ours by thread; one iperf3 TCP stream through each, three alternating
//           rounds (the median of each side counts); then, connected and idle, the wake-ups
//           and CPU of the client and the server per second.
//
// The last line is: delivered_pct=<d> p99_over_base_ms=<p> rtt_overhead_us=<o>
//   overhead_ratio_vs_wg=<r> p99_ratio_vs_wg=<q> throughput_ratio_vs_wg=<t>
//   idle_wakeups_client=<c> idle_wakeups_server=<s>            (one line)
//   d: delivered datagrams of the lossy run, in percent of those sent (both directions)
//   p: p99 one-way latency of the lossy run minus p99 of the base run, in milliseconds
//   o: p50 ping through the tunnel minus p50 ping over the bare veth, in microseconds
//   r: latency our tunnel adds at p50 (tunnel p50 - bare p50) over what wireguard-go
//      adds, the worse of the two ping sizes
//   q: the same at p99 (tunnel p99 - bare p50), the worse of the two sizes
//   t: our iperf3 throughput over wireguard-go's (median of three rounds each)
//   c, s: wake-ups a second of the client and the server process, connected and idle
//
// usage: bench_tunnel [game_seconds (30)] [ping_rounds (5)]     as root
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "shared/utils/exec.h"
#include "tests/tools/netns_lab/netns_lab.h"

namespace veyra::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::LabProcess;

constexpr int kDirectPort = 7000;  // the server itself
constexpr int kCleanPort = 7010;   // relay without loss
constexpr int kLossyPort = 7005;   // relay with 5% loss each way
constexpr double kLoss = 0.05;
constexpr int kRate = 60;         // datagrams per second, each way
constexpr size_t kPayload = 100;  // bytes of UDP payload
constexpr uint16_t kGamePort = 9000;

[[noreturn]] void die(const std::string& why) { veyra::bench::Die("bench_tunnel", why); }

using veyra::bench::NowNs;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A UDP socket made inside namespace ns and bound to addr:port there. The socket stays in
// that namespace whatever thread uses it later.
int socketIn(const std::string& ns, const std::string& addr, uint16_t port) {
  int fd = -1;
  std::string err;
  std::thread t([&] {
    const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      err = "setns " + ns + ": " + std::strerror(errno);
      return;
    }
    ::close(nsfd);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = "bind " + addr + ": " + std::strerror(errno);
    }
  });
  t.join();
  if (!err.empty()) die(err);
  return fd;
}

struct Flow {
  int64_t sent = 0;
  std::vector<int64_t> sentAt;  // by sequence number
  std::vector<double> latencyMs;
  int64_t delivered = 0;
};

// Sends kRate datagrams a second from `from` to to:port for `secs`, while `rx` receives
// the other direction's datagrams; fills both flows.
struct GameRun {
  Flow up, down;
  std::vector<double> All() const {
    std::vector<double> v = up.latencyMs;
    v.insert(v.end(), down.latencyMs.begin(), down.latencyMs.end());
    return v;
  }
  double DeliveredPct() const {
    const int64_t sent = up.sent + down.sent;
    return sent == 0 ? 0
                     : 100.0 * static_cast<double>(up.delivered + down.delivered) /
                           static_cast<double>(sent);
  }
};

void sender(int fd, const std::string& to, uint16_t port, int secs, Flow& flow) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
  const int n = secs * kRate;
  flow.sentAt.assign(static_cast<size_t>(n), 0);
  const auto start = SteadyClock::now();
  uint8_t buf[kPayload] = {};
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
    const int64_t t = NowNs();
    const uint32_t seq = static_cast<uint32_t>(i);
    std::memcpy(buf, &seq, 4);
    std::memcpy(buf + 4, &t, 8);
    flow.sentAt[static_cast<size_t>(i)] = t;
    if (::sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
        static_cast<ssize_t>(sizeof buf)) {
      ++flow.sent;
    }
  }
}

void receiver(int fd, const std::atomic<bool>& stop, Flow& flow, size_t expected) {
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<bool> seen(expected, false);
  uint8_t buf[2048];
  while (!stop.load()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const int64_t now = NowNs();
    if (n != static_cast<ssize_t>(kPayload)) continue;
    uint32_t seq = 0;
    int64_t t = 0;
    std::memcpy(&seq, buf, 4);
    std::memcpy(&t, buf + 4, 8);
    if (seq >= expected || seen[seq]) continue;
    seen[seq] = true;
    ++flow.delivered;
    flow.latencyMs.push_back(static_cast<double>(now - t) / 1e6);
  }
}

GameRun runGame(const std::string& clientNs, const std::string& serverNs,
                const std::string& clientAddr, int secs) {
  const int srv = socketIn(serverNs, "10.8.0.1", kGamePort);
  const int cli = socketIn(clientNs, "0.0.0.0", kGamePort);
  GameRun run;
  const size_t expected = static_cast<size_t>(secs * kRate);
  std::atomic<bool> stop{false};
  std::thread rxDown([&] { receiver(cli, stop, run.down, expected); });
  std::thread rxUp([&] { receiver(srv, stop, run.up, expected); });
  std::thread txUp([&] { sender(cli, "10.8.0.1", kGamePort, secs, run.up); });
  std::thread txDown([&] { sender(srv, clientAddr, kGamePort, secs, run.down); });
  txUp.join();
  txDown.join();
  std::this_thread::sleep_for(2s);  // the last datagrams' recovery
  stop = true;
  rxDown.join();
  rxUp.join();
  ::close(srv);
  ::close(cli);
  return run;
}

// ---- scheduler figures of a process (all its threads) ----

struct SchedSample {
  uint64_t cpuNs = 0;   // time on a CPU
  uint64_t slices = 0;  // times it was put on a CPU: wake-ups (and the odd preemption)
  SchedSample operator-(const SchedSample& o) const {
    return SchedSample{cpuNs - o.cpuNs, slices - o.slices};
  }
  SchedSample operator+(const SchedSample& o) const {
    return SchedSample{cpuNs + o.cpuNs, slices + o.slices};
  }
};

// Sum over the threads alive now; a thread that ended since the last sample takes its
// figures with it, which only makes the result smaller.
SchedSample schedOf(pid_t pid) {
  SchedSample s;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::FILE* f = std::fopen((e.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0, slices = 0;
    if (std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) {
      s.cpuNs += run;
      s.slices += slices;
    }
    std::fclose(f);
  }
  return s;
}

// Wake-ups by thread name, for the idle breakdown.
std::map<std::string, uint64_t> slicesByThread(pid_t pid) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::FILE* f = std::fopen((e.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0, slices = 0;
    const bool ok = std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3;
    std::fclose(f);
    char name[64] = {};
    if (std::FILE* c = std::fopen((e.path() / "comm").c_str(), "r")) {
      if (std::fgets(name, sizeof name, c) == nullptr) name[0] = 0;
      std::fclose(c);
    }
    std::string n(name);
    while (!n.empty() && n.back() == '\n') n.pop_back();
    if (ok) out[n] += slices;
  }
  return out;
}

std::string busiestThreads(const std::map<std::string, uint64_t>& before,
                           const std::map<std::string, uint64_t>& after, double secs,
                           const char* unit = "/s") {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, n] : after) {
    auto it = before.find(name);
    const uint64_t d = n - (it == before.end() ? 0 : std::min(n, it->second));
    if (d > 0) v.emplace_back(static_cast<double>(d) / secs, name);
  }
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (const auto& [rate, name] : v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.2f%s", out.empty() ? "" : ", ", name.c_str(), rate,
                  unit);
    out += buf;
  }
  return out;
}

SchedSample schedOf(const std::vector<pid_t>& pids) {
  SchedSample s;
  for (pid_t p : pids) s = s + schedOf(p);
  return s;
}

// ---- the wireguard-go anchor ----

constexpr const char* kWgServerIP = "10.9.0.1";
constexpr const char* kWgClientIP = "10.9.0.2";
constexpr int kWgPort = 51820;

void mustRun(const std::string& ns, const std::vector<std::string>& argv) {
  auto out = testing::RunIn(ns, argv, 30s);
  if (!out) die(out.error().Text());
  if (out->code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    die(cmd + "failed: " + out->text);
  }
}

void waitForLink(const std::string& ns, const std::string& dev) {
  for (int i = 0; i < 300; ++i) {
    auto out = testing::RunIn(ns, {"ip", "link", "show", "dev", dev}, 10s);
    if (out && out->code == 0) return;
    std::this_thread::sleep_for(100ms);
  }
  die(dev + " did not appear");
}

std::string readTrimmed(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) die("cannot read " + path);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// iperf3 client in ns to `to` for `secs`; the receiver's Mbit/s. The server reopens its
// listening socket after each test: a refused connection is tried again.
double iperf(const std::string& ns, const std::string& to, int secs) {
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto out = testing::RunIn(
        ns,
        {"iperf3", "-c", to, "-t", std::to_string(secs), "-f", "m", "--connect-timeout", "5000"},
        std::chrono::seconds(secs + 30));
    if (!out) die(out.error().Text());
    std::smatch m;
    static const std::regex rx(R"(([\d.]+) Mbits/sec\s+receiver)");
    if (out->code == 0 && std::regex_search(out->text, m, rx)) return std::stod(m[1].str());
    last = out->text;
    if (last.find("unable to connect") == std::string::npos &&
        last.find("server is busy") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  die("iperf3 to " + to + ":\n" + last);
}

// ---- the bed ----

struct Bed {
  std::unique_ptr<testing::Lab> lab;
  std::string dir;
  std::unique_ptr<LabProcess> server, clean, lossy, client, wgServer, wgClient, iperfServer;
  int clients = 0;

  std::unique_ptr<LabProcess> start(const std::string& ns, const std::vector<std::string>& argv,
                                    const std::string& name, const std::string& ready) {
    auto p = LabProcess::Start(ns, argv, dir + "/" + name + ".log");
    if (!p) die(p.error().Text());
    if (!(*p)->WaitForText(ready, 30s)) die(name + " did not start:\n" + (*p)->Log());
    return std::move(*p);
  }
  std::unique_ptr<LabProcess> relay(int port, double loss) {
    return start(lab->ServerNs(),
                 {VEYRA_RELAY_BIN, "--listen",
                  std::string(testing::kLabServerIP) + ":" + std::to_string(port), "--upstream",
                  std::string(testing::kLabServerIP) + ":7000", "--loss", std::to_string(loss),
                  "--seed", "7"},
                 "relay-" + std::to_string(port), "RELAY ");
  }
  void connect(int port) {
    disconnect();
    // Only `ip` on the client's PATH (see run()).
    client = start(lab->ClientNs(0),
                   {"env", "PATH=" + dir + "/bin", VEYRA_CONNECT_BIN, "--headless", "--server",
                    std::string(testing::kLabServerIP) + ":" + std::to_string(port)},
                   "client-" + std::to_string(++clients), "[HEADLESS] State: CONNECTED");
  }
  void disconnect() {
    if (!client) return;
    client->Signal(SIGTERM);
    if (!client->Wait(30s)) die("the client did not stop");
    client.reset();
  }
  std::string lastStatus() const {
    const std::string log = client ? client->Log() : "";
    const size_t at = log.rfind("[HEADLESS] Status: ");
    if (at == std::string::npos) return "";
    return log.substr(at + 19, log.find('\n', at) - at - 19);
  }
};

std::vector<double> pingRtts(const std::string& ns, const std::string& to, int count,
                             int size = 56) {
  const std::string sz = std::to_string(size);
  auto out =
      testing::RunIn(ns, {"ping", "-n", "-q", "-c", "1", "-s", sz, "-W", "2", to}, 30s);  // warm-up
  out = testing::RunIn(
      ns, {"ping", "-n", "-c", std::to_string(count), "-s", sz, "-i", "0.01", "-W", "2", to}, 120s);
  if (!out) die(out.error().Text());
  return testing::ParsePing(out->text).rtt_ms;
}

std::string clientAddress(const std::string& ns) {
  auto out = testing::RunIn(ns, {"ip", "-4", "-o", "addr", "show", "dev", "VeyraConnect"}, 30s);
  std::smatch m;
  static const std::regex inet(R"(inet (\d+\.\d+\.\d+\.\d+)/)");
  if (!out || !std::regex_search(out->text, m, inet)) die("no tunnel address");
  return m[1].str();
}

int run(const std::string& prefix, int gameSecs, int rounds) {
  Bed bed;
  auto lab = testing::Lab::Create(prefix, 1);
  if (!lab) die(lab.error().Text());
  bed.lab = std::move(*lab);
  char dir[] = "/tmp/bench-tunnel-XXXXXX";
  if (::mkdtemp(dir) == nullptr) die("mkdtemp failed");
  bed.dir = dir;
  // A resolvectl on the client's PATH would hand the namespace's interface index to this
  // machine's systemd-resolved, which would set the tunnel's DNS servers on whatever
  // interface of the machine has that index.
  const auto ip = utils::LookPath("ip");
  std::error_code ec;
  std::filesystem::create_directory(bed.dir + "/bin", ec);
  if (ip) std::filesystem::create_symlink(*ip, bed.dir + "/bin/ip", ec);
  if (!ip || ec) die("no ip tool");
  const std::string& cns = bed.lab->ClientNs(0);
  const std::string& sns = bed.lab->ServerNs();

  bed.server = bed.start(sns,
                         {VEYRA_SERVER_BIN, "--listen",
                          std::string(testing::kLabServerIP) + ":" + std::to_string(kDirectPort),
                          "--subnet", "10.8.0.0/24", "--tun", "veyra0", "--version-port", "0"},
                         "server", "[SERVER] Listening on");
  bed.clean = bed.relay(kCleanPort, 0);
  bed.lossy = bed.relay(kLossyPort, kLoss);

  // ---- the anchor: wireguard-go on the same namespaces and veth ----
  mustRun("", {"sh", "-c",
               "umask 077 && cd " + bed.dir +
                   " && wg genkey > s.key && wg genkey > c.key && wg pubkey < s.key > s.pub && "
                   "wg pubkey < c.key > c.pub"});
  bed.wgServer = bed.start(sns, {"wireguard-go", "-f", "wgs0"}, "wg-server", "");
  bed.wgClient = bed.start(cns, {"wireguard-go", "-f", "wgc0"}, "wg-client", "");
  waitForLink(sns, "wgs0");
  waitForLink(cns, "wgc0");
  mustRun(sns, {"wg", "set", "wgs0", "listen-port", std::to_string(kWgPort), "private-key",
                bed.dir + "/s.key", "peer", readTrimmed(bed.dir + "/c.pub"), "allowed-ips",
                std::string(kWgClientIP) + "/32"});
  mustRun(sns, {"ip", "addr", "add", std::string(kWgServerIP) + "/24", "dev", "wgs0"});
  mustRun(sns, {"ip", "link", "set", "wgs0", "up"});
  mustRun(cns, {"wg", "set", "wgc0", "private-key", bed.dir + "/c.key", "peer",
                readTrimmed(bed.dir + "/s.pub"), "endpoint",
                std::string(testing::kLabServerIP) + ":" + std::to_string(kWgPort), "allowed-ips",
                std::string(kWgServerIP) + "/32"});
  mustRun(cns, {"ip", "addr", "add", std::string(kWgClientIP) + "/24", "dev", "wgc0"});
  mustRun(cns, {"ip", "link", "set", "wgc0", "up"});
  bed.iperfServer =
      bed.start(sns, {"iperf3", "-s", "-p", "5201", "--forceflush"}, "iperf3", "Server listening");

  // ---- rtt: tunnel, wireguard-go and bare veth, interleaved rounds of both sizes ----
  bed.connect(kDirectPort);
  const std::vector<pid_t> ours = {bed.client->Pid(), bed.server->Pid()};
  const std::vector<pid_t> wgs = {bed.wgClient->Pid(), bed.wgServer->Pid()};
  struct Series {
    std::vector<double> bare, tunnel, wg;
    SchedSample tunnelCost, wgCost;
    size_t tunnelPings = 0, wgPings = 0;
    // Wake-ups by thread of the client and the server while pinging through the tunnel.
    std::map<std::string, uint64_t> clientBefore, clientAfter, serverBefore, serverAfter;
  };
  auto addSlices = [](std::map<std::string, uint64_t>& into,
                      const std::map<std::string, uint64_t>& from) {
    for (const auto& [name, n] : from) into[name] += n;
  };
  const int sizes[] = {56, 1200};
  Series series[2];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      Series& x = series[i];
      auto b = pingRtts(cns, testing::kLabServerIP, 200, sizes[i]);
      addSlices(x.clientBefore, slicesByThread(bed.client->Pid()));
      addSlices(x.serverBefore, slicesByThread(bed.server->Pid()));
      SchedSample before = schedOf(ours);
      auto t = pingRtts(cns, "10.8.0.1", 200, sizes[i]);
      x.tunnelCost = x.tunnelCost + (schedOf(ours) - before);
      addSlices(x.clientAfter, slicesByThread(bed.client->Pid()));
      addSlices(x.serverAfter, slicesByThread(bed.server->Pid()));
      before = schedOf(wgs);
      auto w = pingRtts(cns, kWgServerIP, 200, sizes[i]);
      x.wgCost = x.wgCost + (schedOf(wgs) - before);
      x.tunnelPings += 201;  // with the warm-up
      x.wgPings += 201;
      x.bare.insert(x.bare.end(), b.begin(), b.end());
      x.tunnel.insert(x.tunnel.end(), t.begin(), t.end());
      x.wg.insert(x.wg.end(), w.begin(), w.end());
    }
  }
  double overheadRatio = 0, p99Ratio = 0, tunP50 = 0, bareP50 = 0;
  for (int i = 0; i < 2; ++i) {
    const Series& x = series[i];
    const double bP50 = percentile(x.bare, 50) * 1000, tP50 = percentile(x.tunnel, 50) * 1000,
                 wP50 = percentile(x.wg, 50) * 1000;
    const double tP99 = percentile(x.tunnel, 99) * 1000, wP99 = percentile(x.wg, 99) * 1000;
    std::printf("rtt   %4d bytes  bare veth      p50 %7.1f us  p99 %7.1f us  (%zu pings)\n",
                sizes[i], bP50, percentile(x.bare, 99) * 1000, x.bare.size());
    auto cost = [](const SchedSample& c, size_t n) {
      return std::make_pair(static_cast<double>(c.slices) / static_cast<double>(n),
                            static_cast<double>(c.cpuNs) / 1000.0 / static_cast<double>(n));
    };
    const auto [tWake, tCpu] = cost(x.tunnelCost, x.tunnelPings);
    const auto [wWake, wCpu] = cost(x.wgCost, x.wgPings);
    std::printf(
        "rtt   %4d bytes  tunnel         p50 %7.1f us  p99 %7.1f us  (%zu pings)  adds %6.1f "
        "us  %4.1f wake-ups %5.1f us CPU per ping\n",
        sizes[i], tP50, tP99, x.tunnel.size(), tP50 - bP50, tWake, tCpu);
    const double pings = static_cast<double>(x.tunnelPings);
    std::printf("rtt   %4d bytes  tunnel wake-ups per ping, client: %s\n", sizes[i],
                busiestThreads(x.clientBefore, x.clientAfter, pings, "").c_str());
    std::printf("rtt   %4d bytes  tunnel wake-ups per ping, server: %s\n", sizes[i],
                busiestThreads(x.serverBefore, x.serverAfter, pings, "").c_str());
    std::printf(
        "rtt   %4d bytes  wireguard-go   p50 %7.1f us  p99 %7.1f us  (%zu pings)  adds %6.1f "
        "us  %4.1f wake-ups %5.1f us CPU per ping\n",
        sizes[i], wP50, wP99, x.wg.size(), wP50 - bP50, wWake, wCpu);
    const double r50 = (tP50 - bP50) / std::max(1.0, wP50 - bP50);
    const double r99 = (tP99 - bP50) / std::max(1.0, wP99 - bP50);
    std::printf("rtt   %4d bytes  ratio to wireguard-go: added p50 %.2f  added p99 %.2f\n",
                sizes[i], r50, r99);
    overheadRatio = std::max(overheadRatio, r50);
    p99Ratio = std::max(p99Ratio, r99);
    if (i == 0) {
      tunP50 = tP50;
      bareP50 = bP50;
    }
  }
  std::fflush(stdout);

  // ---- one TCP stream through each, alternating ----
  // A single stream varies a lot from round to round on a shared machine: three rounds
  // each, and the median of each side is what the summary compares.
  constexpr int kTcpRounds = 3;
  std::vector<double> ourMbit, wgMbit;
  for (int r = 0; r < kTcpRounds; ++r) {
    ourMbit.push_back(iperf(cns, "10.8.0.1", 5));
    wgMbit.push_back(iperf(cns, kWgServerIP, 5));
  }
  const double ourTput = percentile(ourMbit, 50), wgTput = percentile(wgMbit, 50);
  auto rounds3 = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(static_cast<long>(x + 0.5));
    return s;
  };
  std::printf(
      "tcp   tunnel %.0f Mbit/s  wireguard-go %.0f Mbit/s  (iperf3, one stream, median of %d "
      "rounds: tunnel %s, wireguard-go %s)\n",
      ourTput, wgTput, kTcpRounds, rounds3(ourMbit).c_str(), rounds3(wgMbit).c_str());
  std::fflush(stdout);

  // ---- connected and idle ----
  std::this_thread::sleep_for(2s);  // let the last transfer's tail settle
  const double idleSecs = 10;
  const auto ct0 = slicesByThread(bed.client->Pid()), st0 = slicesByThread(bed.server->Pid());
  const SchedSample c0 = schedOf(bed.client->Pid()), s0 = schedOf(bed.server->Pid());
  const SchedSample wc0 = schedOf(bed.wgClient->Pid()), ws0 = schedOf(bed.wgServer->Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSecs));
  const SchedSample ci = schedOf(bed.client->Pid()) - c0, si = schedOf(bed.server->Pid()) - s0;
  const auto ct1 = slicesByThread(bed.client->Pid()), st1 = slicesByThread(bed.server->Pid());
  const SchedSample wci = schedOf(bed.wgClient->Pid()) - wc0,
                    wsi = schedOf(bed.wgServer->Pid()) - ws0;
  auto perSec = [&](const SchedSample& x) { return static_cast<double>(x.slices) / idleSecs; };
  auto cpuPct = [&](const SchedSample& x) {
    return static_cast<double>(x.cpuNs) / 1e9 / idleSecs * 100.0;
  };
  std::printf(
      "idle  client %.1f wake-ups/s %.3f%% CPU  server %.1f wake-ups/s %.3f%% CPU  "
      "(wireguard-go: %.1f/s %.3f%%, %.1f/s %.3f%%)\n",
      perSec(ci), cpuPct(ci), perSec(si), cpuPct(si), perSec(wci), cpuPct(wci), perSec(wsi),
      cpuPct(wsi));
  std::printf("idle  client threads: %s\n", busiestThreads(ct0, ct1, idleSecs).c_str());
  std::printf("idle  server threads: %s\n", busiestThreads(st0, st1, idleSecs).c_str());
  std::fflush(stdout);

  // ---- game flow: base without loss, then 5% loss each way ----
  auto game = [&](int port, const char* name) {
    bed.connect(port);
    const GameRun g = runGame(cns, sns, clientAddress(cns), gameSecs);
    const auto all = g.All();
    std::printf(
        "game  %-11s delivered %6.2f%% (up %lld/%lld, down %lld/%lld)  p50 %6.2f ms  p99 %6.2f "
        "ms  max %7.2f ms\n",
        name, g.DeliveredPct(), static_cast<long long>(g.up.delivered),
        static_cast<long long>(g.up.sent), static_cast<long long>(g.down.delivered),
        static_cast<long long>(g.down.sent), percentile(all, 50), percentile(all, 99),
        all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()));
    std::printf("      client: %s\n", bed.lastStatus().c_str());
    std::fflush(stdout);
    return g;
  };
  const GameRun base = game(kCleanPort, "no loss");
  const GameRun lossy = game(kLossyPort, "5% loss");
  bed.disconnect();
  bed.lossy->Signal(SIGTERM);
  (void)bed.lossy->Wait(30s);
  std::string counters = bed.lossy->Log();
  counters.erase(0, counters.find('\n') + 1);
  std::printf("      relay: %s", counters.c_str());

  const double p99Base = percentile(base.All(), 99), p99Lossy = percentile(lossy.All(), 99);
  std::printf("game  p99 over the base's p50: %.2f ms\n", p99Lossy - percentile(base.All(), 50));
  std::printf(
      "delivered_pct=%.2f p99_over_base_ms=%.2f rtt_overhead_us=%.0f overhead_ratio_vs_wg=%.2f "
      "p99_ratio_vs_wg=%.2f throughput_ratio_vs_wg=%.2f idle_wakeups_client=%.1f "
      "idle_wakeups_server=%.1f\n",
      lossy.DeliveredPct(), p99Lossy - p99Base, tunP50 - bareP50, overheadRatio, p99Ratio,
      ourTput / std::max(1.0, wgTput), perSec(ci), perSec(si));
  std::fflush(stdout);

  bed.client.reset();
  bed.iperfServer.reset();
  bed.wgClient.reset();
  bed.wgServer.reset();
  bed.clean.reset();
  bed.lossy.reset();
  bed.server.reset();
  bed.lab->Destroy();
  std::filesystem::remove_all(bed.dir, ec);
  return 0;
}

}  // namespace
}  // namespace veyra::bench

int main(int argc, char** argv) {
  using namespace veyra;
  const int secs = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (secs < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_tunnel [game_seconds (30)] [ping_rounds (5)]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_tunnel: needs root (network namespaces, TUN devices)\n");
    return 1;
  }
  testing::RemoveStaleLabs("bench-");
  const std::string prefix = "bench-" + std::to_string(::getpid());
  return testing::Supervise(prefix + "-", [&] { return bench::run(prefix, secs, rounds); });
}
