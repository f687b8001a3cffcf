// The reference server under abuse, in this process: one address cycling conversation
// ids, a flood of garbage, handshake spam from many addresses, a session that never
// completes its Handshake. Throughout, the server's threads stay few, its memory grows
// little and an honest client keeps being served; a peer that stops reading while
// another floods it costs a bounded backlog. Also the workers' own rules: an idle
// session costs no timer work, a write from another thread still gets its resends, the
// ACK of an input rides with the handler's reply, and concurrent writers to one session
// each keep their own deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/session_workers.h"
#include "server/tunnel_server.h"
#include "shared/kcp/session.h"
#include "shared/protocol/codec.h"

namespace veyra::server {
namespace {

using namespace std::chrono_literals;
using protocol::Packet;
using protocol::PacketType;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An FEC data datagram with one KCP data segment.
std::vector<uint8_t> DataDatagram(uint32_t conv, uint32_t sn, uint8_t frg,
                                  std::vector<uint8_t> payload) {
  std::vector<uint8_t> seg;
  Put32(seg, conv);
  seg.push_back(kcp::kCmdPush);
  seg.push_back(frg);
  Put16(seg, 128);  // window
  Put32(seg, 0);    // ts
  Put32(seg, sn);
  Put32(seg, 0);  // una
  Put32(seg, static_cast<uint32_t>(payload.size()));
  seg.insert(seg.end(), payload.begin(), payload.end());
  std::vector<uint8_t> d;
  Put32(d, 0);  // shard sequence
  Put16(d, 0x00F1);
  Put16(d, static_cast<uint16_t>(seg.size() + 2));
  d.insert(d.end(), seg.begin(), seg.end());
  return d;
}

std::vector<uint8_t> HandshakeDatagram(uint32_t conv, uint8_t frg = 0) {
  return DataDatagram(conv, 0, frg, {2, 0, 1, 0});
}

// A UDP socket on a loopback address of its own (127.0.0.x), aimed at the server.
class RawPeer {
 public:
  RawPeer(const std::string& from, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src)) == 0;
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst_.sin_addr);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(const std::vector<uint8_t>& d) {
    (void)!::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dst_),
                    sizeof(dst_));
  }
  // Every datagram that arrives within `window`.
  std::vector<std::vector<uint8_t>> Collect(std::chrono::milliseconds window) {
    std::vector<std::vector<uint8_t>> out;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) out.emplace_back(buf, buf + n);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_in dst_{};
};

// A well-behaved client on the transport: handshake, then IPv4 packets echoed by a
// server without TUN device.
class HonestClient {
 public:
  explicit HonestClient(const UDPAddr& server) {
    auto s = kcp::DialWithOptions(server.String(), 10, 3);
    if (!s) return;
    kcp_ = *s;
    kcp_->SetNoDelay(1, 10, 2, 1);
    kcp_->SetWindowSize(128, 128);
    kcp_->SetACKNoDelay(true);
    reader_ = std::thread([this] {
      for (;;) {
        Packet p;
        if (!p.ReadFrom(*kcp_)) return;
        std::lock_guard lock(mu_);
        got_.push_back(std::move(p));
        cv_.notify_all();
      }
    });
  }
  ~HonestClient() {
    if (kcp_) (void)kcp_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // Handshake; true once Accept came with an address.
  bool Connect() {
    if (!kcp_ || !Packet(PacketType::Handshake, pool::Bytes()).WriteTo(*kcp_)) return false;
    auto p = Next(PacketType::Accept, 10s);
    if (!p || p->Size() < 5) return false;
    const auto b = p->Bytes();
    address_ = uint32_t{b[1]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 8 | b[4];
    return true;
  }

  // One IPv4 packet of `size` bytes from this client's address to dst, without waiting
  // for anything back.
  bool SendTo(uint32_t dst, size_t size) {
    pool::Bytes b = pool::GetBytes(static_cast<int64_t>(size));
    std::memset(b.Span().data(), 0, size);
    b[0] = 0x45;
    for (int i = 0; i < 4; ++i) {
      b[12 + i] = static_cast<uint8_t>(address_ >> (24 - 8 * i));
      b[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    return Packet(PacketType::TunnelData, std::move(b)).WriteTo(*kcp_).has_value();
  }

  // One packet there and back.
  bool Echo() {
    pool::Bytes b = pool::GetBytes(40);
    std::memset(b.Span().data(), 0, 40);
    b[0] = 0x45;
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(address_ >> (24 - 8 * i));
    const uint8_t dst[4] = {10, 99, 0, 1};
    std::memcpy(b.Span().data() + 16, dst, 4);
    b[20] = static_cast<uint8_t>(++seq_);
    if (!Packet(PacketType::TunnelData, std::move(b)).WriteTo(*kcp_)) return false;
    auto p = Next(PacketType::TunnelData, 5s);
    return p && p->Size() == 40 && p->Bytes()[20] == static_cast<uint8_t>(seq_);
  }

 private:
  std::optional<Packet> Next(PacketType type, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!got_.empty()) {
        Packet p = std::move(got_.front());
        got_.pop_front();
        if (p.Type == type) return p;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && got_.empty()) {
        return std::nullopt;
      }
    }
  }

  std::shared_ptr<kcp::UDPSession> kcp_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> got_;
  uint32_t address_ = 0;
  int seq_ = 0;
};

class ServerAbuseTest : public ::testing::Test {
 protected:
  void StartServer(uint32_t maxSessions = 4096) {
    ServerOptions o = DefaultOptions();
    o.listen = "127.0.0.1:0";
    o.noTun = true;
    o.versionPort = 0;
    o.workers = 2;
    o.maxSessions = maxSessions;
    auto parsed = ParseOptions(std::vector<std::string>{"--subnet", "10.9.0.0/16"});
    ASSERT_TRUE(parsed);
    o.subnet = parsed->subnet;
    auto s = TunnelServer::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    honest_ = std::make_unique<HonestClient>(server_->ListenAddr());
    ASSERT_TRUE(honest_->Connect());
    ASSERT_TRUE(honest_->Echo());
    rss0_ = RssKiB();
  }

  // The bounds every abuse case keeps; the honest client is served at this moment.
  void ExpectHealthy(const char* when) {
    EXPECT_LE(ThreadCount(), 64u) << when;
    // Sanitizers multiply every allocation's footprint: the bound is for real builds.
    if (!kSanitized) {
      EXPECT_LE(RssKiB() - rss0_, 64 * 1024) << when;
    }
    EXPECT_TRUE(honest_->Echo()) << when;
  }

  uint16_t Port() const { return server_->ListenAddr().port; }

  std::unique_ptr<TunnelServer> server_;
  std::unique_ptr<HonestClient> honest_;
  int64_t rss0_ = 0;
};

TEST_F(ServerAbuseTest, OneAddressCyclingConversationIds) {
  StartServer();
  RawPeer attacker("127.0.0.2", Port());
  ASSERT_TRUE(attacker.ok());
  for (uint32_t i = 0; i < 3000; ++i) {
    attacker.Send(HandshakeDatagram(0x10000 + i));
    if (i % 500 == 499) ExpectHealthy("during the conv cycling");
  }
  ExpectHealthy("after the conv cycling");
  // The honest session and at most the per-address cap of the attacker's.
  EXPECT_LE(server_->SessionCount(), 1u + 8u);
  EXPECT_GT(server_->Stats().refusedPerAddress, 0u);
}

TEST_F(ServerAbuseTest, GarbageFlood) {
  StartServer();
  RawPeer attacker("127.0.0.3", Port());
  ASSERT_TRUE(attacker.ok());
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d;
    switch (i % 4) {
      case 0:  // random bytes of any length
        d.resize(1 + rng() % 1400);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        break;
      case 1:  // well-formed data that does not open with a Handshake
        d = DataDatagram(rng(), 0, 0, {9, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7});
        break;
      case 2:  // a later segment of a session that never started
        d = DataDatagram(rng(), 5, 0, {2, 0, 1, 0});
        break;
      default:  // parity of no known session
        d.resize(200, 0xAB);
        d[4] = 0xF2;
        d[5] = 0x00;
        break;
    }
    attacker.Send(d);
    if (i % 5000 == 4999) ExpectHealthy("during the garbage flood");
  }
  ExpectHealthy("after the garbage flood");
  EXPECT_EQ(server_->SessionCount(), 1u);
  EXPECT_GT(server_->Stats().refusedNotHandshake, 0u);
}

TEST_F(ServerAbuseTest, HandshakeSpamFromManyAddresses) {
  StartServer(/*maxSessions=*/250);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int a = 0; a < 60; ++a) {
    peers.push_back(std::make_unique<RawPeer>("127.0.1." + std::to_string(a + 1), Port()));
    ASSERT_TRUE(peers.back()->ok());
  }
  // Thirty hosts with ten conversations each: two each over the per-address cap.
  for (uint32_t round = 0; round < 10; ++round) {
    for (size_t a = 0; a < 30; ++a) {
      peers[a]->Send(HandshakeDatagram(static_cast<uint32_t>(a * 100 + round + 1)));
    }
    if (round % 3 == 2) ExpectHealthy("during the handshake spam");
  }
  // Thirty more hosts with four each: well past the total cap (250, the honest session
  // included), whatever the flood lost on the way.
  for (uint32_t round = 0; round < 4; ++round) {
    for (size_t a = 30; a < 60; ++a) {
      peers[a]->Send(HandshakeDatagram(static_cast<uint32_t>(a * 100 + round + 1)));
    }
  }
  ExpectHealthy("after the handshake spam");
  for (int i = 0; i < 250 && server_->Stats().refusedTotal == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(server_->SessionCount(), 250u);
  const ServerStats st = server_->Stats();
  EXPECT_GT(st.refusedPerAddress, 0u);
  EXPECT_GT(st.refusedTotal, 0u);
}

TEST_F(ServerAbuseTest, NoValidHandshakeWithinFiveSecondsIsDroppedSilently) {
  StartServer();
  RawPeer peer("127.0.0.4", Port());
  ASSERT_TRUE(peer.ok());
  // The first fragment of a two-part message: it looks like a Handshake, but no frame
  // ever completes.
  peer.Send(HandshakeDatagram(0xBEEF, /*frg=*/1));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && server_->SessionCount() < 2; ++i) std::this_thread::sleep_for(20ms);
    return server_->SessionCount() == 2;
  }());
  const auto got = peer.Collect(kHandshakeTimeout + 2500ms);
  EXPECT_EQ(server_->SessionCount(), 1u);
  EXPECT_EQ(server_->Stats().handshakeTimeouts, 1u);
  // Only acknowledgements came back: no Accept, no Disconnect.
  for (const auto& d : got) {
    ASSERT_GE(d.size(), 8u + kcp::kSegmentHeader);
    EXPECT_EQ(d[8 + 4], kcp::kCmdAck);
  }
  ExpectHealthy("after the time-out");
}

// Concurrent writers to one session whose window is full: one that gives up early must
// not cut short another that is willing to wait.
// The KCP segments (cmd, sn) of one FEC data datagram; none for parity or garbage.
std::vector<std::pair<uint8_t, uint32_t>> Segments(const std::vector<uint8_t>& d) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  if (d.size() < 8 || d[4] != 0xF1 || d[5] != 0x00) return out;
  auto get32 = [&](size_t off) {
    return uint32_t{d[off]} | uint32_t{d[off + 1]} << 8 | uint32_t{d[off + 2]} << 16 |
           uint32_t{d[off + 3]} << 24;
  };
  for (size_t off = 8; off + kcp::kSegmentHeader <= d.size();) {
    out.emplace_back(d[off + 4], get32(off + 12));
    off += kcp::kSegmentHeader + get32(off + 20);
  }
  return out;
}

// The address an Accept frame in one of these datagrams hands out (0: none there).
uint32_t AcceptedAddress(const std::vector<std::vector<uint8_t>>& got) {
  for (const auto& d : got) {
    if (d.size() < 8 || d[4] != 0xF1 || d[5] != 0x00) continue;
    for (size_t off = 8; off + kcp::kSegmentHeader <= d.size();) {
      const size_t len = d[off + 20] | size_t{d[off + 21]} << 8;
      const uint8_t* frame = d.data() + off + kcp::kSegmentHeader;
      if (d[off + 4] == kcp::kCmdPush && len >= 9 &&
          frame[2] == static_cast<uint8_t>(PacketType::Accept)) {
        return uint32_t{frame[5]} << 24 | uint32_t{frame[6]} << 16 | uint32_t{frame[7]} << 8 |
               frame[8];
      }
      off += kcp::kSegmentHeader + len;
    }
  }
  return 0;
}

// Workers with one session made by a raw peer's handshake; the handler is the test's.
struct OneSession {
  explicit OneSession(std::shared_ptr<ConnHandler> handler,
                      Conn::Settings settings = Conn::Settings{}) {
    SessionWorkers::Callbacks cb;
    cb.admit = [](const UDPAddr&, uint32_t, std::span<const uint8_t>) { return true; };
    cb.attach = [this, handler](const std::shared_ptr<Conn>& c) {
      opened.set_value(c);
      return handler;
    };
    auto w = SessionWorkers::Start("127.0.0.1:0", 1, settings, std::move(cb));
    if (w) workers = std::move(*w);
  }
  // The session a raw peer's handshake opens; nullptr when none came within 10 s.
  std::shared_ptr<Conn> Open(RawPeer& peer, uint32_t conv) {
    peer.Send(HandshakeDatagram(conv));
    auto f = opened.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return nullptr;
    return f.get();
  }
  std::promise<std::shared_ptr<Conn>> opened;
  std::unique_ptr<SessionWorkers> workers;
};

struct Sink : ConnHandler {
  void OnData(std::span<const uint8_t>) override {}
};

TEST(Workers, AnIdleSessionCostsNoUpdatesAndNoWakeUps) {
  OneSession one(std::make_shared<Sink>());
  ASSERT_TRUE(one.workers);
  RawPeer peer("127.0.0.6", one.workers->LocalAddr().port);
  ASSERT_TRUE(one.Open(peer, 91));
  // The handshake's ACK goes out; then nothing is in flight and nothing is owed.
  ASSERT_FALSE(peer.Collect(300ms).empty());
  const WorkerStats before = one.workers->Stats();
  std::this_thread::sleep_for(1s);
  const WorkerStats after = one.workers->Stats();
  EXPECT_EQ(after.updates, before.updates);
  EXPECT_LE(after.wakeups - before.wakeups, 2u);
  one.workers->Stop();
}

TEST(Workers, AWriteFromAnotherThreadGetsItsResends) {
  OneSession one(std::make_shared<Sink>());
  ASSERT_TRUE(one.workers);
  RawPeer peer("127.0.0.7", one.workers->LocalAddr().port);  // never acknowledges
  std::shared_ptr<Conn> conn = one.Open(peer, 92);
  ASSERT_TRUE(conn);
  (void)peer.Collect(300ms);  // the handshake's ACK; the worker is idle afterwards
  ASSERT_TRUE(conn->Write(std::vector<uint8_t>(50, 7), {}));
  // The worker sleeps with no entry: the write must hand it the resend timer.
  int pushes = 0;
  for (const auto& d : peer.Collect(1500ms)) {
    for (auto [cmd, sn] : Segments(d)) {
      if (cmd == kcp::kCmdPush && sn == 0) ++pushes;
    }
  }
  EXPECT_GE(pushes, 2) << "the unacknowledged segment was never sent again";
  one.workers->Stop();
}

TEST(Workers, TheAckRidesWithTheHandlersReply) {
  // Echoes every input back on the same session, from the worker's own thread.
  struct Echo : ConnHandler {
    std::shared_ptr<Conn> conn;
    void OnData(std::span<const uint8_t> b) override {
      if (conn) (void)conn->Write(b, {});
    }
  };
  auto echo = std::make_shared<Echo>();
  SessionWorkers::Callbacks cb;
  cb.admit = [](const UDPAddr&, uint32_t, std::span<const uint8_t>) { return true; };
  cb.attach = [&](const std::shared_ptr<Conn>& c) -> std::shared_ptr<ConnHandler> {
    echo->conn = c;  // before the first datagram is delivered
    return echo;
  };
  auto workers = SessionWorkers::Start("127.0.0.1:0", 1, Conn::Settings{}, std::move(cb));
  ASSERT_TRUE(workers) << workers.error().Text();
  RawPeer peer("127.0.0.8", (*workers)->LocalAddr().port);
  peer.Send(HandshakeDatagram(93));
  const auto got = peer.Collect(500ms);
  ASSERT_FALSE(got.empty());
  // The first datagram carries the ACK of sn 0 and the echo together: no lone ACK first.
  const auto first = Segments(got[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::make_pair(kcp::kCmdAck, uint32_t{0}));
  EXPECT_EQ(first[1], std::make_pair(kcp::kCmdPush, uint32_t{0}));
  echo->conn.reset();
  (*workers)->Stop();
}

TEST(ConnWrite, EachWriteKeepsItsOwnDeadline) {
  std::promise<std::shared_ptr<Conn>> opened;
  auto sink = std::make_shared<Sink>();
  SessionWorkers::Callbacks cb;
  cb.admit = [](const UDPAddr&, uint32_t, std::span<const uint8_t>) { return true; };
  cb.attach = [&](const std::shared_ptr<Conn>& c) -> std::shared_ptr<ConnHandler> {
    opened.set_value(c);
    return sink;
  };
  Conn::Settings settings;
  settings.snd_wnd = 2;
  auto workers = SessionWorkers::Start("127.0.0.1:0", 1, settings, std::move(cb));
  ASSERT_TRUE(workers) << workers.error().Text();
  RawPeer peer("127.0.0.5", (*workers)->LocalAddr().port);  // never acknowledges
  peer.Send(HandshakeDatagram(77));
  auto f = opened.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::shared_ptr<Conn> conn = f.get();
  const std::vector<uint8_t> msg(100, 1);
  ASSERT_TRUE(conn->Write(msg, {}));
  ASSERT_TRUE(conn->Write(msg, {}));
  // The window is full now: a write that may not wait fails at once.
  EXPECT_FALSE(conn->Write(msg, {}));

  auto patient =
      std::async(std::launch::async, [&] { return conn->Write(msg, Clock::now() + 30s); });
  std::this_thread::sleep_for(100ms);  // let it start waiting
  const auto hasty = conn->Write(msg, Clock::now() + 50ms);
  ASSERT_FALSE(hasty);
  EXPECT_TRUE(Is(hasty.error(), kcp::ErrTimeout())) << hasty.error().Text();
  // The hasty deadline is not the patient writer's.
  EXPECT_EQ(patient.wait_for(300ms), std::future_status::timeout);
  conn->Close();
  ASSERT_EQ(patient.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(patient.get());
  (*workers)->Stop();
}

// A peer that stops reading while another floods it: what the server holds for it stops
// at the session's backlog, the rest is dropped and counted, and everyone else is served.
TEST_F(ServerAbuseTest, APeerThatStopsReadingCostsABoundedBacklog) {
  StartServer();
  RawPeer silent("127.0.0.9", Port());  // handshakes, then never acknowledges anything
  ASSERT_TRUE(silent.ok());
  silent.Send(HandshakeDatagram(0x5111));
  const uint32_t target = AcceptedAddress(silent.Collect(1000ms));
  ASSERT_NE(target, 0u) << "no Accept for the silent peer";

  constexpr int kFlood = 3000;  // each packet takes a segment of its own
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(honest_->SendTo(target, 200)) << i;
  // Every packet is either relayed or dropped once the server has read them all.
  ServerStats st;
  for (int i = 0; i < 500; ++i) {
    st = server_->Stats();
    if (st.relayed + st.droppedBacklog >= kFlood) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(st.relayed + st.droppedBacklog, uint64_t{kFlood});
  const int bound = Conn::Settings{}.data_backlog;
  EXPECT_LE(st.relayed, static_cast<uint64_t>(bound));
  EXPECT_GE(st.droppedBacklog, static_cast<uint64_t>(kFlood - bound));
  // The silent peer's segments, the Accept among them, and the honest client's few.
  EXPECT_LE(st.backlogPeak, bound + 16);
  ExpectHealthy("after flooding a peer that does not read");
}

// Data writes to a session whose peer does not acknowledge give way once the session's
// backlog or the whole set's is full; control writes and the count are unaffected.
TEST(ConnWrite, DataGivesWayWhenTheBacklogIsFull) {
  struct Case {
    const char* name;
    int data_backlog;
    int64_t total_backlog;
    int accepted;
  };
  for (const Case& c : {Case{"session", 8, 1000, 8}, Case{"set", 1000, 5, 5}}) {
    SCOPED_TRACE(c.name);
    Conn::Settings settings;
    settings.data_backlog = c.data_backlog;
    settings.total_backlog = c.total_backlog;
    OneSession one(std::make_shared<Sink>(), settings);
    ASSERT_TRUE(one.workers);
    RawPeer peer("127.0.0.10", one.workers->LocalAddr().port);  // never acknowledges
    std::shared_ptr<Conn> conn = one.Open(peer, 94);
    ASSERT_TRUE(conn);
    const std::vector<uint8_t> msg(100, 3);
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      if (auto r = conn->Write(msg, {}, Conn::Traffic::kData)) {
        ++accepted;
      } else {
        EXPECT_TRUE(Is(r.error(), ErrBacklogFull())) << r.error().Text();
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_TRUE(conn->Write(msg, {}, Conn::Traffic::kControl));
    WorkerStats st = one.workers->Stats();
    EXPECT_EQ(st.drop_backlog, uint64_t{20} - static_cast<uint64_t>(c.accepted));
    EXPECT_EQ(st.backlog, c.accepted + 1);
    conn->Close();
    EXPECT_EQ(one.workers->Stats().backlog, 0) << "a closed session still counted";
    one.workers->Stop();
  }
}

}  // namespace
}  // namespace veyra::server
