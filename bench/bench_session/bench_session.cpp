// Session benchmark: IP packets from the pump of a client through the reference server
// (veyra-server --no-tun, a child process on loopback) and back into the client's adapter,
// with in-memory adapters, for 100-byte and 1350-byte packets:
//
//   echo    one client; the server sends a packet for an address nobody holds back to its
//           sender: adapter -> pump -> KCP -> server -> KCP -> read loop -> adapter
//   relay   two clients; A's packets for B's address, counted at B's adapter (one way)
//   peer    the same frames over a bare KCP session to an echo in this process: the
//           transport alone, measured in the same run for the ratios
//
// Round trips are measured one packet at a time (p50, p99); packets per second with up to
// 64 packets in flight. Heap allocations per echoed packet are counted in this process (the
// client side: pump, connection, read loop, transport), after a warm-up.
//
// The last line is: echo_rtt_p50_ratio=<a> echo_pps_ratio_100=<b> echo_pps_ratio_1350=<c>
// allocs_per_packet=<d>   (ratios: session / peer)
//
// usage: bench_session [seconds_per_throughput_run] [round_trips]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/interface.h"
#include "adapter/platform.h"
#include "bench/support.h"
#include "client/core/client.h"
#include "shared/kcp/listener.h"
#include "shared/kcp/session.h"
#include "shared/log/log.h"
#include "shared/net/net.h"
#include "shared/protocol/codec.h"
#include "tests/tools/child/child.h"

// Heap allocations of this process so far (alloc_count.cpp replaces operator new).
uint64_t AllocationCount();

namespace veyra::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kWindow = 64;
constexpr size_t kSeqOffset = 20;  // after the IPv4 header

[[noreturn]] void die(const std::string& why) { veyra::bench::Die("bench_session", why); }

using veyra::bench::NowNs;

// ---- in-memory adapter without allocation per packet ----

class BenchService final : public adapter::corvelService {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kSlotSize = 1606;

  // Called on the writer's thread (the client's read loop) for every packet written.
  std::function<void(std::span<const uint8_t>)> onWrite;

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return Ok();
  }
  Result<adapter::GUID> GetAdapterGUID() override { return adapter::GUID{}; }
  Result<int> GetAdapterIndex() override { return 1; }
  Result<adapter::LUID> GetAdapterLUID() override { return adapter::NewLUID(0); }
  Result<std::string> GetAdapterName() override { return std::string("bench0"); }
  std::optional<adapter::NativeHandle> GetFD() override { return std::nullopt; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || head_ != tail_; });
    if (closed_) return Fail(Error("bench adapter closed"));
    Slot& s = ring_[tail_ % kSlots];
    const size_t n = std::min(buf.size(), s.len);
    std::memcpy(buf.data(), s.data.data(), n);
    ++tail_;
    lock.unlock();
    cv_.notify_all();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (onWrite) onWrite(packet);
    return packet.size();
  }
  // The "operating system" sends a packet into the adapter; waits while the ring is full.
  void Inject(std::span<const uint8_t> p) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || head_ - tail_ < kSlots; });
    if (closed_) return;
    Slot& s = ring_[head_ % kSlots];
    s.len = std::min(p.size(), kSlotSize);
    std::memcpy(s.data.data(), p.data(), s.len);
    ++head_;
    lock.unlock();
    cv_.notify_all();
  }

 private:
  struct Slot {
    std::array<uint8_t, kSlotSize> data;
    size_t len = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_ = std::vector<Slot>(kSlots);
  uint64_t head_ = 0, tail_ = 0;
  bool closed_ = false;
};

class BenchPlatform final : public adapter::AdapterPlatform {
 public:
  BenchService* last = nullptr;
  Result<std::unique_ptr<adapter::corvelService>> NewWintunService(
      const adapter::Config&) override {
    auto s = std::make_unique<BenchService>();
    last = s.get();
    return std::unique_ptr<adapter::corvelService>(std::move(s));
  }
  Result<std::unique_ptr<adapter::corvelService>> NewOpenVPNService(
      const adapter::Config&) override {
    return Fail(Error("no TAP here"));
  }
  Status SetUnicastIpAddressEntry(adapter::corvelService&, const adapter::UnicastConfig&) override {
    return Ok();
  }
  Status SetMTU(adapter::corvelService&, int) override { return Ok(); }
  Status SetDNS(adapter::corvelService&, const adapter::DNSConfig&) override { return Ok(); }
  Status SetStatus(adapter::corvelService&, adapter::InterfaceStatus) override { return Ok(); }
};

// One client with its in-memory adapter.
struct BenchClient {
  BenchPlatform platform;
  std::unique_ptr<core::VeyraClient> client;
  BenchService* adapter = nullptr;

  void Connect(const UDPAddr& server) {
    core::TunnelFactory f = [this](const IP& a, const std::optional<IPNet>& n,
                                   const std::optional<UDPAddr>& s) {
      tun::TunnelDeps d;
      d.new_interface = [this](const adapter::Config& c) {
        return adapter::NewCorvelInterface(&c, platform);
      };
      d.run_command = [](std::string_view, const std::vector<std::string>&) { return Ok(); };
      d.discover_gateway = []() -> Result<IP> { return IP::V4(192, 168, 1, 1); };
      d.flush_dns = [] { return Ok(); };
      d.route_flavor = tun::RouteFlavor::LinuxIp;
      return tun::NewVeyraTunnel(a, n, s, std::move(d));
    };
    client = std::make_unique<core::VeyraClient>(Context::Background(), std::move(f));
    if (auto r = client->Connect(server); !r) die("connect: " + r.error().Text());
    adapter = platform.last;
  }
};

std::vector<uint8_t> ipv4Packet(const IP& src, const IP& dst, size_t size) {
  std::vector<uint8_t> p(size, 0);
  for (size_t i = kSeqOffset + 8; i < size; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  const IP s4 = src.To4(), d4 = dst.To4();
  std::memcpy(&p[12], s4.Bytes().data(), 4);
  std::memcpy(&p[16], d4.Bytes().data(), 4);
  return p;
}

void putSeq(std::vector<uint8_t>& p, uint64_t seq) { std::memcpy(&p[kSeqOffset], &seq, 8); }

struct Figures {
  double p50_us = 0, p99_us = 0, pps = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Sends packets through `send` and counts them as `arrived` is bumped by the receiving
// side: round trips one at a time, then packets per second with a window.
struct Meter {
  std::atomic<uint64_t> arrived{0};
  std::atomic<int64_t> lastArrivalNs{0};

  Figures Run(const std::function<void(uint64_t seq)>& send, int roundTrips, double seconds) {
    Figures f;
    std::vector<double> rtts;
    rtts.reserve(static_cast<size_t>(roundTrips));
    for (int i = 0; i < roundTrips; ++i) {
      const uint64_t before = arrived.load();
      const int64_t t0 = NowNs();
      send(static_cast<uint64_t>(i));
      // Sleeps in the kernel (futex) rather than spinning: the client's threads need the CPU.
      arrived.wait(before);
      rtts.push_back(static_cast<double>(lastArrivalNs.load() - t0) / 1000.0);
    }
    f.p50_us = percentile(rtts, 0.50);
    f.p99_us = percentile(rtts, 0.99);

    const uint64_t base = arrived.load();
    uint64_t sent = 0;
    const auto t0 = SteadyClock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < end) {
      const uint64_t got = arrived.load();
      if (sent - (got - base) < kWindow) {
        send(sent++);
      } else {
        arrived.wait(got);
      }
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    f.pps = static_cast<double>(arrived.load() - base) / secs;
    // Let the last window drain before the next run.
    const auto drain = SteadyClock::now() + 2s;
    while (arrived.load() - base < sent && SteadyClock::now() < drain)
      std::this_thread::sleep_for(1ms);
    return f;
  }

  void Arrive() {
    lastArrivalNs.store(NowNs());
    arrived.fetch_add(1);
    arrived.notify_one();
  }
};

// ---- the peer: bare KCP with the same frames, echoed in this process ----

struct Peer {
  std::unique_ptr<kcp::Listener> listener;
  std::shared_ptr<kcp::UDPSession> client;
  std::thread echo, reader;
  Meter meter;

  void Start() {
    auto l = kcp::Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
    if (!l) die(l.error().Text());
    listener = std::move(*l);
    auto c = kcp::DialWithOptions(listener->LocalAddr().String(), 10, 3);
    if (!c) die(c.error().Text());
    client = *c;
    for (auto* s : {client.get()}) {
      s->SetNoDelay(1, 10, 2, 1);
      s->SetWindowSize(4096, 4096);
      s->SetMtu(1390);
      s->SetACKNoDelay(true);
      s->SetWriteDelay(false);
      (void)s->SetReadBuffer(4194304);
      (void)s->SetWriteBuffer(4194304);
    }
    protocol::Packet hello(protocol::PacketType::Handshake, pool::Bytes());
    if (!hello.WriteTo(*client)) die("peer hello");
    auto srv = listener->Accept();
    if (!srv) die(srv.error().Text());
    std::shared_ptr<kcp::UDPSession> s = *srv;
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(4096, 4096);
    s->SetMtu(1390);
    s->SetACKNoDelay(true);
    s->SetWriteDelay(false);
    echo = std::thread([s] {
      for (;;) {
        protocol::Packet p;
        if (!p.ReadFrom(*s)) return;
        if (p.Type != protocol::PacketType::TunnelData) continue;
        s->SetWriteDeadline(Clock::now() + 50ms);
        (void)p.WriteTo(*s);
      }
    });
    reader = std::thread([this] {
      for (;;) {
        protocol::Packet p;
        if (!p.ReadFrom(*client)) return;
        meter.Arrive();
      }
    });
  }
  void Send(const std::vector<uint8_t>& ip) {
    protocol::Packet p(protocol::PacketType::TunnelData, pool::Bytes::CopyOf(ip));
    client->SetWriteDeadline(Clock::now() + 50ms);
    (void)p.WriteTo(*client);
  }
  void Stop() {
    (void)client->Close();
    (void)listener->Close();
    echo.join();
    reader.join();
  }
};

int run(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 2000;

  auto server = testing::Child::Spawn(
      {VEYRA_SERVER_BIN, "--listen", "127.0.0.1:0", "--version-port", "0", "--no-tun"});
  if (!server) die(server.error().Text());
  UDPAddr serverAddr;
  const std::regex listening(R"(\[SERVER\] Listening on ([0-9.]+:[0-9]+))");
  for (;;) {
    auto line = (*server)->ReadLine(20s);
    if (!line) die("veyra-server did not start");
    std::smatch m;
    if (std::regex_search(*line, m, listening)) {
      serverAddr = *net::ResolveUDPAddr(m[1].str());
      break;
    }
  }
  // The server logs a line per session only; keep its pipe drained anyway.
  std::thread drain([&] {
    while ((*server)->ReadLine(3600s)) {
    }
  });

  BenchClient a, b;
  a.Connect(serverAddr);
  b.Connect(serverAddr);
  const IP ipA = IP::V4(10, 8, 0, 2), ipB = IP::V4(10, 8, 0, 3), nobody = IP::V4(10, 9, 9, 9);
  if (a.client->GetIP() != "10.8.0.2" || b.client->GetIP() != "10.8.0.3")
    die("unexpected addresses");

  Meter echoMeter, relayMeter;
  a.adapter->onWrite = [&](std::span<const uint8_t>) { echoMeter.Arrive(); };
  b.adapter->onWrite = [&](std::span<const uint8_t>) { relayMeter.Arrive(); };
  Peer peer;
  peer.Start();

  std::printf("bench_session: %.1f s per throughput run, %d round trips, window %zu\n", seconds,
              roundTrips, kWindow);
  std::printf("%-6s %-8s %12s %12s %12s\n", "size", "path", "rtt_p50_us", "rtt_p99_us", "pps");
  double ratioRtt = 0, ratioPps100 = 0, ratioPps1350 = 0;
  double allocsPerPacket = 0;
  for (size_t size : {size_t{100}, size_t{1350}}) {
    auto toNobody = ipv4Packet(ipA, nobody, size);
    auto toB = ipv4Packet(ipA, ipB, size);
    auto echoSend = [&](uint64_t seq) {
      putSeq(toNobody, seq);
      a.adapter->Inject(toNobody);
    };
    auto relaySend = [&](uint64_t seq) {
      putSeq(toB, seq);
      a.adapter->Inject(toB);
    };
    auto peerSend = [&](uint64_t seq) {
      putSeq(toNobody, seq);
      peer.Send(toNobody);
    };
    // Warm-up, then the allocation count over a measured stretch of echoes.
    (void)echoMeter.Run(echoSend, 200, 0.3);
    const uint64_t allocs0 = AllocationCount();
    const uint64_t n0 = echoMeter.arrived.load();
    const Figures echo = echoMeter.Run(echoSend, roundTrips, seconds);
    const uint64_t packets = echoMeter.arrived.load() - n0;
    if (size == 1350) {
      allocsPerPacket = static_cast<double>(AllocationCount() - allocs0) /
                        static_cast<double>(std::max<uint64_t>(packets, 1));
    }
    const Figures relay = relayMeter.Run(relaySend, roundTrips / 4, seconds);
    (void)peer.meter.Run(peerSend, 200, 0.3);
    const Figures bare = peer.meter.Run(peerSend, roundTrips, seconds);
    std::printf("%-6zu %-8s %12.1f %12.1f %12.0f\n", size, "echo", echo.p50_us, echo.p99_us,
                echo.pps);
    std::printf("%-6zu %-8s %12s %12s %12.0f\n", size, "relay", "-", "-", relay.pps);
    std::printf("%-6zu %-8s %12.1f %12.1f %12.0f\n", size, "peer", bare.p50_us, bare.p99_us,
                bare.pps);
    if (size == 100) {
      ratioRtt = echo.p50_us / bare.p50_us;
      ratioPps100 = echo.pps / bare.pps;
    } else {
      ratioPps1350 = echo.pps / bare.pps;
    }
    (void)relay;
  }
  std::fflush(stdout);
  peer.Stop();
  a.client.reset();
  b.client.reset();
  (*server)->Kill();
  drain.join();
  std::printf(
      "echo_rtt_p50_ratio=%.3f echo_pps_ratio_100=%.3f echo_pps_ratio_1350=%.3f "
      "allocs_per_packet=%.2f\n",
      ratioRtt, ratioPps100, ratioPps1350, allocsPerPacket);
  return 0;
}

}  // namespace
}  // namespace veyra::bench

int main(int argc, char** argv) { return veyra::bench::run(argc, argv); }
