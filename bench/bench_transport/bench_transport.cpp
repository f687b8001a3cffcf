// Transport benchmark: our KCP session against kcp-go on loopback, both configured as
// the client configures its session (FEC 10+3, no-delay 1/10/2/1, windows 4096, MTU
// 1390, ACK without delay, no write delay, 4 MiB buffers), in alternating rounds.
//
//   echo round trip of 100-byte messages, both ends ours / both ends kcp-go (p50, p99)
//   one-way throughput of 1350-byte messages, ours / kcp-go
//   FEC encode speed of one 10 x 1382-byte group, ours / ISA-L
//   heap allocations per message in the steady state of our echo (operator new counted)
//
// The last line is: rtt_p50_ratio=<a> rtt_p99_ratio=<b> throughput_ratio=<c>
// fec_vs_isal=<d> allocs_per_msg=<e>
//
// Each side's serving end runs in a process of its own (kcp-go's peer, or this program
// re-run as our peer), its client in another, and both get the same warm-up.
//
// usage: bench_transport [rounds] [round_trips] [messages]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_fec/fec_speed.h"
#include "bench/support.h"
#include "shared/kcp/listener.h"
#include "shared/kcp/profile.h"
#include "shared/kcp/session.h"
#include "tests/tools/child/child.h"

// Heap allocations of the whole process (bench/bench_session/alloc_count.cpp).
uint64_t AllocationCount();

namespace veyra::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Die(const std::string& why) { bench::Die("bench_transport", why); }

void Configure(UDPSession& s) {
  ApplyTunnelProfile(s);
  (void)s.SetReadBuffer(4194304);
  (void)s.SetWriteBuffer(4194304);
}

bool ReadFull(UDPSession& s, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span(p + got, n - got));
    if (!r) return false;
    got += *r;
  }
  return true;
}

// Unmeasured round trips before each side's echo is timed, the same for both.
constexpr int kWarmupRoundTrips = 3000;

// Our peer runs as kcp-go's does: in a process of its own (this program, re-run as
// "bench_transport serve echo|sink [warmup n]"), so both sides of every comparison have
// the same layout: the measuring client here, the serving end in another process.
std::unique_ptr<testing::Child> StartOurPeer(const std::vector<std::string>& args,
                                             std::string* addr) {
  std::vector<std::string> argv = {"/proc/self/exe", "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = testing::Child::Spawn(argv);
  if (!c) Die(c.error().Text());
  auto line = (*c)->ReadLine(60s);
  if (!line || line->rfind("LISTEN ", 0) != 0) Die("our peer did not start");
  *addr = line->substr(7);
  return std::move(*c);
}

std::shared_ptr<UDPSession> DialPeer(const std::string& addr) {
  auto c = DialWithOptions(addr, 10, 3);
  if (!c) Die(c.error().Text());
  Configure(**c);
  return *c;
}

// The serving end: echo writes back every message; sink reads an 8-byte little-endian
// length, that many bytes, and answers one byte. The echo counts its allocations from its
// (warmup+1)-th message for n messages and prints "ALLOCS <count> RETRANS <timeout>
// <fast>" then.
int Serve(const std::string& mode, int warmup, int n) {
  auto l = Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
  if (!l) Die(l.error().Text());
  std::printf("LISTEN %s\n", (*l)->LocalAddr().String().c_str());
  std::fflush(stdout);
  auto accepted = (*l)->Accept();
  if (!accepted) Die(accepted.error().Text());
  UDPSession& s = **accepted;
  Configure(s);
  if (mode == "echo") {
    Bytes buf(4096);
    uint64_t a0 = 0;
    for (int64_t i = 0;; ++i) {
      if (i == warmup) a0 = AllocationCount();
      if (i == int64_t{warmup} + n) {
        const uint64_t a1 = AllocationCount();
        const SessionStats st = s.Stats();
        std::printf("ALLOCS %llu RETRANS %llu %llu\n", (unsigned long long)(a1 - a0),
                    (unsigned long long)st.retrans_timeout, (unsigned long long)st.retrans_fast);
        std::fflush(stdout);
      }
      auto r = s.Read(buf);
      if (!r || !s.Write(std::span(buf.data(), *r))) return 0;
    }
  }
  uint8_t hdr[8];
  if (!ReadFull(s, hdr, 8)) return 1;
  uint64_t left = 0;
  for (int i = 7; i >= 0; --i) left = left << 8 | hdr[i];
  Bytes buf(65536);
  while (left > 0) {
    auto r = s.Read(std::span(buf.data(), std::min<uint64_t>(left, buf.size())));
    if (!r) return 1;
    left -= *r;
  }
  const uint8_t one = 1;
  (void)s.Write(std::span(&one, 1));
  // Stays until the client has the answer and ends this process.
  for (;;) std::this_thread::sleep_for(1s);
}

struct Rtt {
  double p50_us = 0, p99_us = 0;
};

Rtt Percentiles(std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  return Rtt{ns[ns.size() / 2] / 1e3, ns[ns.size() * 99 / 100] / 1e3};
}

// Echo round trips from our client to our peer; also counts allocations per message once
// warm, on both ends.
Rtt OurRtt(int n, double* allocs_per_msg) {
  std::string addr;
  auto peer = StartOurPeer({"echo", std::to_string(kWarmupRoundTrips), std::to_string(n)}, &addr);
  auto client = DialPeer(addr);
  Bytes msg(100, 7), back(100);
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(n));
  // Warm-up: fills the send queue's buffers and the segment pools (kcp-go gets as many).
  for (int i = 0; i < kWarmupRoundTrips; ++i) {
    if (!client->Write(msg) || !ReadFull(*client, back.data(), back.size())) Die("echo");
  }
  const uint64_t a0 = AllocationCount();
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!client->Write(msg) || !ReadFull(*client, back.data(), back.size())) Die("echo");
    samples.push_back((std::chrono::steady_clock::now() - t0).count());
  }
  const uint64_t a1 = AllocationCount();
  auto line = peer->ReadLine(60s);
  unsigned long long peer_allocs = 0, peer_rto = 0, peer_fast = 0;
  if (!line || std::sscanf(line->c_str(), "ALLOCS %llu RETRANS %llu %llu", &peer_allocs, &peer_rto,
                           &peer_fast) != 3) {
    Die("our peer's counts are missing");
  }
  *allocs_per_msg = static_cast<double>(a1 - a0 + peer_allocs) / n;
  const SessionStats cs = client->Stats();
  std::printf(
      "  our echo: retransmissions client %llu+%llu server %llu+%llu (timeout+fast), "
      "datagrams client out %llu in %llu\n",
      (unsigned long long)cs.retrans_timeout, (unsigned long long)cs.retrans_fast, peer_rto,
      peer_fast, (unsigned long long)cs.datagrams_out, (unsigned long long)cs.datagrams_in);
  (void)client->Close();
  return Percentiles(samples);
}

// One-way throughput: an 8-byte length, then n messages; the sink answers one byte.
double OurThroughput(int n, int size) {
  std::string addr;
  auto peer = StartOurPeer({"sink"}, &addr);
  auto client = DialPeer(addr);
  Bytes msg(static_cast<size_t>(size), 5);
  uint8_t hdr[8];
  const uint64_t total = static_cast<uint64_t>(n) * static_cast<uint64_t>(size);
  for (int i = 0; i < 8; ++i) hdr[i] = static_cast<uint8_t>(total >> (8 * i));
  const auto t0 = std::chrono::steady_clock::now();
  if (!client->Write(hdr)) Die("write");
  for (int i = 0; i < n; ++i) {
    if (!client->Write(msg)) Die("write");
  }
  uint8_t ack;
  if (!ReadFull(*client, &ack, 1)) Die("read");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)client->Close();
  return n / secs;
}

std::unique_ptr<testing::Child> StartPeer(const char* mode, std::string* addr) {
  auto c = testing::Child::Spawn({VEYRA_KCPPEER, "serve", "-listen", "127.0.0.1:0", "-mode", mode});
  if (!c) Die(c.error().Text());
  auto line = (*c)->ReadLine(60s);
  if (!line || line->rfind("LISTEN ", 0) != 0) Die("kcp-go peer did not start");
  *addr = line->substr(7);
  return std::move(*c);
}

std::string RunPeerClient(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VEYRA_KCPPEER};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c = testing::Child::Spawn(argv);
  if (!c) Die(c.error().Text());
  auto line = (*c)->ReadLine(600s);
  if (!line) Die("kcp-go client: " + line.error().Text());
  (void)(*c)->Wait(30s);
  return *line;
}

Rtt GoRtt(int n) {
  std::string addr;
  auto server = StartPeer("echo", &addr);
  const std::string line = RunPeerClient({"rtt", "-connect", addr, "-n", std::to_string(n),
                                          "-warmup", std::to_string(kWarmupRoundTrips)});
  long long p50 = 0, p99 = 0;
  if (std::sscanf(line.c_str(), "RTT %lld %lld", &p50, &p99) != 2) Die("kcp-go rtt: " + line);
  return Rtt{p50 / 1e3, p99 / 1e3};
}

double GoThroughput(int n, int size) {
  std::string addr;
  auto server = StartPeer("sink", &addr);
  const std::string line = RunPeerClient(
      {"throughput", "-connect", addr, "-n", std::to_string(n), "-size", std::to_string(size)});
  double mps = 0;
  if (std::sscanf(line.c_str(), "TPUT %lf", &mps) != 1) Die("kcp-go throughput: " + line);
  return mps;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "serve") {
    return Serve(argv[2], argc > 3 ? std::atoi(argv[3]) : 0, argc > 4 ? std::atoi(argv[4]) : 0);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int round_trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int messages = argc > 3 ? std::atoi(argv[3]) : 200000;
  std::vector<double> our_p50, our_p99, go_p50, go_p99, our_tput, go_tput, allocs;
  for (int r = 0; r < rounds; ++r) {
    double a = 0;
    const Rtt ours = OurRtt(round_trips, &a);
    const Rtt go = GoRtt(round_trips);
    const double ot = OurThroughput(messages, 1350);
    const double gt = GoThroughput(messages, 1350);
    std::printf(
        "round %d: rtt ours p50 %.1f us p99 %.1f us | kcp-go p50 %.1f us p99 %.1f us | "
        "throughput ours %.0f msg/s kcp-go %.0f msg/s | allocs/msg %.3f\n",
        r + 1, ours.p50_us, ours.p99_us, go.p50_us, go.p99_us, ot, gt, a);
    std::fflush(stdout);
    our_p50.push_back(ours.p50_us);
    our_p99.push_back(ours.p99_us);
    go_p50.push_back(go.p50_us);
    go_p99.push_back(go.p99_us);
    our_tput.push_back(ot);
    go_tput.push_back(gt);
    allocs.push_back(a);
  }
  const double ours_fec = FecEncodeMBps(false, 2.0);
  const double isal_fec = FecEncodeMBps(true, 2.0);
  std::printf("fec encode: ours %.0f MB/s, ISA-L %.0f MB/s\n", ours_fec, isal_fec);
  std::printf(
      "rtt_p50_ratio=%.3f rtt_p99_ratio=%.3f throughput_ratio=%.3f fec_vs_isal=%.3f "
      "allocs_per_msg=%.3f\n",
      Median(our_p50) / Median(go_p50), Median(our_p99) / Median(go_p99),
      Median(our_tput) / Median(go_tput), ours_fec / isal_fec,
      *std::max_element(allocs.begin(), allocs.end()));
  return 0;
}

}  // namespace
}  // namespace veyra::kcp

int main(int argc, char** argv) { return veyra::kcp::Main(argc, argv); }
