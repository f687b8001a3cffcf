// The reference server under many clients: N simulated clients (real KCP sessions with
// FEC 10+3, each on a UDP socket of its own, several per bench thread) do the handshake
// with a veyra-server child process on loopback, then each sends 60 packets/s of 100-300
// bytes to its partner client through the server, for the given time. Measured: what
// share arrived, the one-way relay latency, and the server's CPU and memory. Before the
// crowd arrives, one connected client idles for a while: the server's wake-ups and CPU
// then. After the handshakes: the server's memory per admitted, idle session. Every
// client pings every 5 s as the real one does, and updates its KCP state only when KCP
// asks for it, so the bench's own threads stay light.
//
//   bench_server [clients (500)] [seconds (20)] [threads (4)] [server workers (0: its default)]
//
// Where packets go missing: the server's totals (relayed, dropped), the system's UDP
// buffer overflows during the run, and writes the clients' full send windows refused.
//
// Last line:
//   clients=N pps=... delivered_pct=... server_cpu_pct=... server_rss_mib=... p99_relay_ms=...
// (pps: packets delivered per second, all clients together; server_cpu_pct: the server's
// CPU time over the traffic phase's wall time, 100 = one core.) The line before it gives
// the server's CPU time per delivered packet.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/kcp/clock.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/session_core.h"
#include "shared/net/net.h"
#include "tests/tools/child/child.h"

namespace {

using namespace veyra;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_server: %s\n", why.c_str());
  std::exit(1);
}

// The datagrams a client's KCP layer produced since its last drain.
class OutQueue final : public kcp::DatagramQueue {
 public:
  uint8_t* Acquire() override {
    if (n_ == bufs_.size()) {
      bufs_.push_back(std::make_unique<uint8_t[]>(kcp::kMaxDatagram));
      lens_.push_back(0);
    }
    return bufs_[n_].get();
  }
  void Commit(size_t len) override { lens_[n_++] = static_cast<uint32_t>(len); }
  size_t size() const { return n_; }
  std::span<uint8_t> at(size_t i) { return {bufs_[i].get(), lens_[i]}; }
  void clear() { n_ = 0; }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  std::vector<uint32_t> lens_;
  size_t n_ = 0;
};

struct Totals {
  std::atomic<uint64_t> sent{0}, delivered{0}, late{0}, refused_writes{0};
  std::mutex mu;
  std::vector<double> latencies_ms;
};

// One simulated client.
struct Client {
  int id = 0;
  std::unique_ptr<net::UdpSocket> sock;
  net::SockAddr server;
  kcp::SessionCounters counters;
  OutQueue out;
  std::unique_ptr<kcp::SessionCore> core;
  std::unique_ptr<kcp::TxFramer> framer;
  std::vector<uint8_t> rx;           // stream bytes not yet a whole frame
  std::atomic<uint32_t> address{0};  // from Accept (read by the partner's thread)
  Client* partner = nullptr;
  int64_t next_send_ns = 0;
  int64_t next_ping_ns = 0;
  std::optional<uint32_t> next_update;  // KCP's next update time (ms clock), none: idle
  uint32_t seq = 0;
};

constexpr uint8_t kHandshake = 1, kAccept = 2, kTunnelData = 3, kPing = 4;
constexpr int64_t kPingPeriodNs = 5'000'000'000;

class ClientThread {
 public:
  ClientThread(std::vector<Client*> clients, Totals* totals)
      : clients_(std::move(clients)), totals_(totals) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop{false};
  // Sending happens between these two times (steady ns); 0: not yet.
  std::atomic<int64_t> send_from{0}, send_until{0};

 private:
  void Drain(Client& c) {
    if (c.out.size() == 0) return;
    const int64_t now_ms = nowNs() / 1'000'000;
    batch_.clear();
    net::SendSlot slots[kcp::TxBatch::kCapacity];
    auto flush = [&] {
      for (size_t i = 0; i < batch_.size(); ++i) {
        slots[i] =
            net::SendSlot{batch_[i].data(), static_cast<uint32_t>(batch_[i].size()), &c.server};
      }
      (void)c.sock->SendBatch(std::span<const net::SendSlot>(slots, batch_.size()));
      batch_.clear();
    };
    for (size_t i = 0; i < c.out.size(); ++i) {
      if (!batch_.HasRoom(c.framer->ParityShards())) flush();
      c.framer->Frame(c.out.at(i), now_ms, &batch_);
    }
    flush();
    c.out.clear();
  }

  bool WriteFrame(Client& c, uint8_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t>& f = frame_;
    f.resize(4 + payload.size());
    const size_t len = 2 + payload.size();
    f[0] = static_cast<uint8_t>(len);
    f[1] = static_cast<uint8_t>(len >> 8);
    f[2] = type;
    f[3] = 0;
    if (!payload.empty()) std::memcpy(f.data() + 4, payload.data(), payload.size());
    const auto now = veyra::Clock::now();
    const uint32_t now_ms = kcp::MsSinceStart(now);
    const bool ok = c.core->TryWrite(f, now_ms, now, now).has_value();
    Drain(c);
    c.next_update = c.core->kcp().NextUpdateTime(now_ms);
    return ok;
  }

  void SendGamePacket(Client& c, std::mt19937& rng) {
    const size_t size = 100 + rng() % 201;
    std::vector<uint8_t>& p = packet_;
    p.assign(size, 0);
    p[0] = 0x45;
    for (int i = 0; i < 4; ++i) {
      p[12 + i] = static_cast<uint8_t>(c.address.load() >> (24 - 8 * i));
      p[16 + i] = static_cast<uint8_t>(c.partner->address.load() >> (24 - 8 * i));
    }
    const int64_t t = nowNs();
    std::memcpy(p.data() + 20, &t, 8);
    std::memcpy(p.data() + 28, &c.seq, 4);
    ++c.seq;
    totals_->sent.fetch_add(1, std::memory_order_relaxed);
    if (!WriteFrame(c, kTunnelData, p))
      totals_->refused_writes.fetch_add(1, std::memory_order_relaxed);
  }

  void OnFrame(Client& c, uint8_t type, std::span<const uint8_t> payload) {
    if (type == kAccept && payload.size() >= 5) {
      c.address = uint32_t{payload[1]} << 24 | uint32_t{payload[2]} << 16 |
                  uint32_t{payload[3]} << 8 | payload[4];
    } else if (type == kTunnelData && payload.size() >= 32) {
      int64_t t;
      std::memcpy(&t, payload.data() + 20, 8);
      const double ms = static_cast<double>(nowNs() - t) / 1e6;
      totals_->delivered.fetch_add(1, std::memory_order_relaxed);
      lat_.push_back(ms);
    }
  }

  void Receive(Client& c) {
    net::RecvSlot slots[kRecvBatch];
    for (size_t i = 0; i < kRecvBatch; ++i) {
      slots[i].buf = rbuf_[i];
      slots[i].cap = kcp::kMaxDatagram;
    }
    for (;;) {
      auto n = c.sock->RecvBatch(slots, false);
      if (!n || *n == 0) break;
      const uint32_t now = kcp::NowMs();
      for (size_t i = 0; i < *n; ++i) c.core->Input(slots[i], now);
      c.core->FinishInput(now);
      if (*n < kRecvBatch) break;
    }
    uint8_t chunk[4096];
    for (;;) {
      auto r = c.core->TryRead(chunk);
      if (!r) break;
      c.rx.insert(c.rx.end(), chunk, chunk + *r);
    }
    size_t off = 0;
    while (c.rx.size() - off >= 4) {
      const size_t len = c.rx[off] | size_t{c.rx[off + 1]} << 8;
      if (len < 2 || c.rx.size() - off < 2 + len) break;
      OnFrame(c, c.rx[off + 2], std::span<const uint8_t>(c.rx).subspan(off + 4, len - 2));
      off += 2 + len;
    }
    c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<std::ptrdiff_t>(off));
    Drain(c);
    c.next_update = c.core->kcp().NextUpdateTime(kcp::NowMs());
  }

  void Run() {
    std::mt19937 rng(static_cast<unsigned>(clients_.empty() ? 1 : clients_[0]->id + 1));
    std::vector<pollfd> fds;
    for (Client* c : clients_) fds.push_back(pollfd{c->sock->NativeHandle(), POLLIN, 0});
    const int64_t start = nowNs();
    for (Client* c : clients_) {
      WriteFrame(*c, kHandshake, {});
      c->next_ping_ns = start + kPingPeriodNs + static_cast<int64_t>(rng() % kPingPeriodNs);
    }
    bool phased = false;
    while (!stop.load(std::memory_order_relaxed)) {
      int64_t now = nowNs();
      const int64_t from = send_from.load(std::memory_order_relaxed);
      const int64_t until = send_until.load(std::memory_order_relaxed);
      if (from != 0 && !phased) {
        // Spread the clients' send times over one period.
        for (Client* c : clients_)
          c->next_send_ns = from + static_cast<int64_t>(rng() % 16'666'667);
        phased = true;
      }
      // At most a second of sleep: the stop flag is looked at that often.
      int64_t wake = now + 1'000'000'000;
      const uint32_t now_ms = kcp::NowMs();
      for (Client* c : clients_) {
        if (c->next_ping_ns <= now) {
          const uint8_t stamp[8] = {};
          WriteFrame(*c, kPing, stamp);
          c->next_ping_ns += kPingPeriodNs;
        }
        wake = std::min(wake, c->next_ping_ns);
        if (c->next_update && kcp::Diff(*c->next_update, now_ms) <= 0) {
          (void)c->core->Update(now_ms);
          Drain(*c);
          c->next_update = c->core->kcp().NextUpdateTime(now_ms);
        }
        if (c->next_update) {
          const int32_t in = std::max(kcp::Diff(*c->next_update, now_ms), 1);
          wake = std::min(wake, now + int64_t{in} * 1'000'000);
        }
        if (!phased || c->partner == nullptr || c->address == 0 || c->partner->address == 0) {
          continue;
        }
        while (c->next_send_ns <= now && c->next_send_ns < until) {
          SendGamePacket(*c, rng);
          c->next_send_ns += 16'666'667;
        }
        if (c->next_send_ns < until) wake = std::min(wake, c->next_send_ns);
      }
      now = nowNs();
      const int64_t wait_ns = std::max<int64_t>(0, wake - now);
      timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000),
                  static_cast<long>(wait_ns % 1'000'000'000)};
      const int r = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
      if (r > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & POLLIN) Receive(*clients_[i]);
        }
      }
    }
    std::lock_guard lock(totals_->mu);
    totals_->latencies_ms.insert(totals_->latencies_ms.end(), lat_.begin(), lat_.end());
  }

  static constexpr size_t kRecvBatch = 16;
  std::vector<Client*> clients_;
  Totals* totals_;
  std::thread thread_;
  kcp::TxBatch batch_;
  std::vector<uint8_t> frame_, packet_;
  std::vector<double> lat_;
  uint8_t rbuf_[kRecvBatch][kcp::kMaxDatagram];
};

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  std::string s;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    s.assign(buf, n);
  }
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int threadsOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Scheduler figures of all of a process's threads: CPU time (ns) and times run.
struct Sched {
  double cpu_ns = 0;
  double slices = 0;
};
Sched schedOf(int pid) {
  Sched out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      double run = 0, wait = 0, slices = 0;
      if (f >> run >> wait >> slices) {
        out.cpu_ns += run;
        out.slices += slices;
      }
    }
    ::closedir(d);
  }
  return out;
}

// The system's UDP receive and send buffer overflows so far (/proc/net/snmp).
std::pair<uint64_t, uint64_t> udpBufferErrors() {
  std::ifstream f("/proc/net/snmp");
  std::string line, names;
  while (std::getline(f, line)) {
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    uint64_t rcv = 0, snd = 0;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") rcv = std::stoull(value);
      if (name == "SndbufErrors") snd = std::stoull(value);
    }
    return {rcv, snd};
  }
  return {0, 0};
}

double loadAverage() {
  double load1 = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load1) != 1) load1 = 0;
    std::fclose(f);
  }
  return load1;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int nclients = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int nthreads = argc > 3 ? std::atoi(argv[3]) : 4;
  const int nworkers = argc > 4 ? std::atoi(argv[4]) : 0;
  if (nclients < 2 || nclients % 2 != 0 || seconds < 1 || nthreads < 1 || nworkers < 0) {
    die("usage: bench_server [clients (500, even)] [seconds (20)] [threads (4)] [server workers "
        "(0: its default)]");
  }
  signal(SIGPIPE, SIG_IGN);

  auto child = testing::Child::Spawn(
      {VEYRA_SERVER_BIN, "--listen", "127.0.0.1:0", "--no-tun", "--version-port", "0", "--subnet",
       "10.64.0.0/16", "--max-sessions", "100000", "--max-sessions-per-address", "100000",
       "--idle-timeout", "120", "--workers", std::to_string(nworkers)});
  if (!child) die(child.error().Text());
  const int pid = (*child)->Pid();
  std::string endpoint;
  const std::regex listening(R"(\[SERVER\] Listening on ([0-9.]+:[0-9]+))");
  while (endpoint.empty()) {
    auto line = (*child)->ReadLine(20s);
    if (!line) die("veyra-server did not start: " + line.error().Text());
    std::smatch m;
    if (std::regex_search(*line, m, listening)) endpoint = m[1].str();
  }
  // The server logs every session: keep its pipe drained, and keep its totals line.
  std::mutex totals_mu;
  std::string server_totals;
  std::thread drain([&] {
    for (;;) {
      auto line = (*child)->ReadLine(3600s);
      if (!line) return;
      if (line->find("[SERVER] Totals:") != std::string::npos) {
        std::lock_guard lock(totals_mu);
        server_totals = line->substr(line->find("Totals:"));
      }
    }
  });
  auto server_addr = net::ResolveUDPAddr(endpoint);
  if (!server_addr) die(server_addr.error().Text());

  std::random_device rd;
  auto makeClient = [&](int id) {
    auto c = std::make_unique<Client>();
    c->id = id;
    auto sock = net::UdpSocket::Open(net::UdpSocket::Family::kV4, UDPAddr{IP::V4(127, 0, 0, 1), 0});
    if (!sock) die(sock.error().Text());
    c->sock = std::move(*sock);
    // Room for a second of the client's traffic while its thread is away (best effort).
    (void)c->sock->SetReadBuffer(1 << 20);
    auto sa = c->sock->MakeSockAddr(*server_addr);
    if (!sa) die(sa.error().Text());
    c->server = *sa;
    const uint32_t conv = rd();
    // The product's own session settings.
    const kcp::TunnelProfile& p = kcp::kTunnelProfile;
    c->core = std::make_unique<kcp::SessionCore>(conv, p.dataShards, p.parityShards, c->server,
                                                 &c->out, &c->counters);
    c->core->SetNoDelay(p.noDelay, p.intervalMs, p.fastResend, p.noCongestion);
    c->core->SetWindowSize(p.windowSegments, p.windowSegments);
    c->core->SetMtu(p.mtu);
    c->core->SetACKNoDelay(true);
    c->framer = std::make_unique<kcp::TxFramer>(p.dataShards, p.parityShards);
    return c;
  };
  Totals totals;

  // One connected client that only pings, as a player's idle client would.
  constexpr auto kIdleWindow = 10s;
  auto idle_client = makeClient(-1);
  ClientThread idle_thread({idle_client.get()}, &totals);
  idle_thread.Start();
  for (auto t0 = SteadyClock::now(); idle_client->address == 0;) {
    if (SteadyClock::now() - t0 > 20s) die("the idle client got no Accept");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);  // the handshake's last ACKs
  const Sched idle0 = schedOf(pid);
  const double idle_load = loadAverage();
  std::this_thread::sleep_for(kIdleWindow);
  const Sched idle1 = schedOf(pid);
  const double idle_s = std::chrono::duration<double>(kIdleWindow).count();
  const double idle_wakeups = (idle1.slices - idle0.slices) / idle_s;
  const double idle_cpu_pct = 100.0 * (idle1.cpu_ns - idle0.cpu_ns) / 1e9 / idle_s;
  std::printf(
      "idle         one connected client: server wakes %.1f times/s, cpu %.3f%% of one "
      "core (load average %.1f)\n",
      idle_wakeups, idle_cpu_pct, idle_load);

  const double rss_before = rssMiB(pid);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < nclients; ++i) clients.push_back(makeClient(i));
  for (int i = 0; i < nclients; i += 2) {
    clients[i]->partner = clients[i + 1].get();
    clients[i + 1]->partner = clients[i].get();
  }
  std::vector<std::unique_ptr<ClientThread>> threads;
  for (int t = 0; t < nthreads; ++t) {
    std::vector<Client*> mine;
    for (int i = t; i < nclients; i += nthreads) mine.push_back(clients[i].get());
    threads.push_back(std::make_unique<ClientThread>(std::move(mine), &totals));
  }
  const auto hs_start = SteadyClock::now();
  for (auto& t : threads) t->Start();
  // The handshakes (Accept reads happen on the client threads).
  int connected = 0;
  for (;;) {
    connected = 0;
    for (auto& c : clients) connected += c->address != 0 ? 1 : 0;
    if (connected == nclients || SteadyClock::now() - hs_start > 60s) break;
    std::this_thread::sleep_for(50ms);
  }
  const double hs_s = std::chrono::duration<double>(SteadyClock::now() - hs_start).count();
  std::printf("handshakes   %d of %d in %.2f s\n", connected, nclients, hs_s);
  std::this_thread::sleep_for(500ms);
  const double rss_admitted = rssMiB(pid);
  std::printf(
      "admission    server rss %.1f MiB before, %.1f MiB with %d idle sessions: %.1f KiB "
      "per session\n",
      rss_before, rss_admitted, connected,
      connected == 0 ? 0.0 : (rss_admitted - rss_before) * 1024.0 / connected);

  const int64_t from = nowNs() + 100'000'000;
  const int64_t until = from + int64_t{seconds} * 1'000'000'000;
  const auto udp0 = udpBufferErrors();
  const double cpu0 = cpuSeconds(pid);
  const double self0 = cpuSeconds(static_cast<int>(::getpid()));
  const auto wall0 = SteadyClock::now();
  for (auto& t : threads) {
    t->send_until.store(until);
    t->send_from.store(from);
  }
  double rss_peak = 0;
  int threads_peak = 0;
  double load_max = 0;
  while (nowNs() < until) {
    std::this_thread::sleep_for(500ms);
    rss_peak = std::max(rss_peak, rssMiB(pid));
    threads_peak = std::max(threads_peak, threadsOf(pid));
    load_max = std::max(load_max, loadAverage());
  }
  const double cpu1 = cpuSeconds(pid);
  const double self1 = cpuSeconds(static_cast<int>(::getpid()));
  const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
  // What is still on its way gets two seconds.
  std::this_thread::sleep_for(2s);
  const auto udp1 = udpBufferErrors();
  for (auto& t : threads) t->stop = true;
  idle_thread.stop = true;
  for (auto& t : threads) t->Join();
  idle_thread.Join();
  ::kill(pid, SIGTERM);
  (void)(*child)->Wait(10s);
  drain.join();

  const uint64_t sent = totals.sent.load();
  const uint64_t delivered = totals.delivered.load();
  const double pct =
      sent == 0 ? 0 : 100.0 * static_cast<double>(delivered) / static_cast<double>(sent);
  const double p50 = percentile(totals.latencies_ms, 0.50);
  const double p99 = percentile(totals.latencies_ms, 0.99);
  const double cpu_pct = 100.0 * (cpu1 - cpu0) / wall;
  // Each connected client has 60 send times a second; fewer sent: the bench's own threads
  // fell behind their schedule.
  const uint64_t planned = uint64_t{static_cast<unsigned>(connected)} * 60 * seconds;
  std::printf(
      "traffic      %d s, %llu sent (of %llu planned), %llu delivered, relay p50 %.2f ms "
      "p99 %.2f ms\n",
      seconds, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(planned),
      static_cast<unsigned long long>(delivered), p50, p99);
  std::printf(
      "server       cpu %.1f%% of one core, rss %.1f MiB, %d threads; the bench's own "
      "clients: cpu %.1f%%\n",
      cpu_pct, rss_peak, threads_peak, 100.0 * (self1 - self0) / wall);
  {
    std::lock_guard lock(totals_mu);
    std::printf("server       %s\n",
                server_totals.empty() ? "(no totals line)" : server_totals.c_str());
  }
  std::printf(
      "losses       %llu writes refused by a full client window, %llu UDP receive and %llu "
      "send buffer overflows (whole system)\n",
      static_cast<unsigned long long>(totals.refused_writes.load()),
      static_cast<unsigned long long>(udp1.first - udp0.first),
      static_cast<unsigned long long>(udp1.second - udp0.second));
  // What the server spends on each packet it delivered: comparable across loads where
  // delivered_pct and the CPU share alone are not.
  std::printf("efficiency   server cpu %.2f us per delivered packet\n",
              delivered == 0 ? 0.0 : (cpu1 - cpu0) * 1e6 / static_cast<double>(delivered));
  // Other work on the machine takes CPU from both the server and the clients.
  std::printf("machine      load average %.1f (highest during the traffic) on %u cores\n", load_max,
              std::thread::hardware_concurrency());
  std::printf(
      "clients=%d pps=%.0f delivered_pct=%.3f server_cpu_pct=%.1f server_rss_mib=%.1f "
      "p99_relay_ms=%.2f\n",
      connected, static_cast<double>(delivered) / seconds, pct, cpu_pct, rss_peak, p99);
  return 0;
}
