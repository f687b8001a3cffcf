// A connection over a real session on loopback: messages reach the callback whole and in
// stream order; tunnel data is dispatched on the transport's receive thread when nothing
// waits before it, every other message on the read loop.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/core/connection.h"
#include "shared/kcp/listener.h"
#include "shared/kcp/profile.h"
#include "shared/protocol/codec.h"

namespace veyra::core {
namespace {

using protocol::Packet;
using protocol::PacketType;
using Bytes = std::vector<uint8_t>;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Seen {
  PacketType type;
  Bytes payload;
  std::string thread;
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;

  void Add(const Packet& p) {
    std::lock_guard lock(mu);
    auto b = p.Bytes();
    seen.push_back(Seen{p.Type, Bytes(b.begin(), b.end()), ThreadName()});
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
};

Packet Make(PacketType t, const Bytes& payload) {
  pool::Bytes b = pool::GetBytes(static_cast<int64_t>(payload.size()));
  if (!payload.empty()) std::memcpy(b.data(), payload.data(), payload.size());
  return Packet(t, std::move(b));
}

struct Bed {
  std::unique_ptr<kcp::Listener> listener;
  std::shared_ptr<kcp::UDPSession> server;
  std::shared_ptr<VeyraConnection> conn;
  Recorder rec;

  Bed() {
    auto l = kcp::Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
    if (!l) throw std::runtime_error(l.error().Text());
    listener = std::move(*l);
    auto c = kcp::DialWithOptions(listener->LocalAddr().String(), 10, 3);
    if (!c) throw std::runtime_error(c.error().Text());
    kcp::ApplyTunnelProfile(**c);
    conn = VeyraConnection::New(*c, {}, [this](VeyraConnection&, Packet&& p) {
      rec.Add(p);
      p.Release();
    });
    conn->StartReadLoop();
    EXPECT_TRUE(conn->WritePacket(Make(PacketType::Handshake, {})));
    auto s = listener->Accept();
    if (!s) throw std::runtime_error(s.error().Text());
    server = *s;
    kcp::ApplyTunnelProfile(*server);
    Packet hello;
    EXPECT_TRUE(hello.ReadFrom(*server));
    EXPECT_EQ(hello.Type, PacketType::Handshake);
  }
  ~Bed() {
    (void)conn->Close();
    conn->JoinReadLoop();
    listener->Close();
  }
  // Frames written by the server as one stream write.
  // One packet in one write.
  void Send(Packet p) {
    std::vector<Packet> one;
    one.push_back(std::move(p));
    Send(one);
  }

  void Send(const std::vector<Packet>& packets) {
    struct Collect final : ByteStream {
      Bytes out;
      Result<size_t> Read(std::span<uint8_t>) override { return Fail(ErrEOF()); }
      Result<size_t> Write(std::span<const uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        return b.size();
      }
    } all;
    for (const Packet& p : packets) ASSERT_TRUE(p.WriteTo(all));
    ASSERT_TRUE(server->Write(all.out));
  }
};

Bytes RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(Connection, TunnelDataGoesStraightFromTheReceiveThreadOtherMessagesToTheReadLoop) {
  Bed bed;
  // With the read loop asleep, data is dispatched on the receive thread. On a loaded
  // machine the read loop may not have reached its wait when a frame arrives (then it
  // takes the frame itself, which is right too): a few tries, each after a pause.
  size_t before = 0;
  bool direct = false;
  for (uint64_t attempt = 0; attempt < 20 && !direct; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Bytes data = RandomBytes(60, 1 + attempt);
    bed.Send(Make(PacketType::TunnelData, data));
    ASSERT_TRUE(bed.rec.WaitFor(before + 1));
    std::lock_guard lock(bed.rec.mu);
    ASSERT_EQ(bed.rec.seen.size(), before + 1);
    EXPECT_EQ(bed.rec.seen[before].payload, data);
    direct = bed.rec.seen[before].thread == "kcp-recv";
    ++before;
  }
  EXPECT_TRUE(direct) << "data never went straight from the receive thread";

  // A mixed run in one write: data, a Pong, data behind it, a frame larger than one
  // KCP message (incompressible, so it goes as it is), and a large compressible one.
  std::vector<Bytes> payloads = {RandomBytes(100, 2), RandomBytes(8, 3), RandomBytes(1300, 4),
                                 RandomBytes(3000, 5), Bytes(2000, 7)};
  const PacketType types[] = {PacketType::TunnelData, PacketType::Pong, PacketType::TunnelData,
                              PacketType::TunnelData, PacketType::TunnelData};
  std::vector<Packet> run;
  for (size_t i = 0; i < payloads.size(); ++i) run.push_back(Make(types[i], payloads[i]));
  bed.Send(run);
  ASSERT_TRUE(bed.rec.WaitFor(before + payloads.size()));
  std::lock_guard lock(bed.rec.mu);
  ASSERT_EQ(bed.rec.seen.size(), before + payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Seen& s = bed.rec.seen[before + i];
    EXPECT_EQ(s.type, types[i]) << i;
    EXPECT_EQ(s.payload, payloads[i]) << i;
    if (types[i] != PacketType::TunnelData) {
      EXPECT_EQ(s.thread, "conn-read") << "only tunnel data is dispatched on the receive thread";
    }
  }
  EXPECT_TRUE(bed.conn->Connected());
}

TEST(Connection, ABadFrameEndsTheConnectionAfterWhatCameBefore) {
  Bed bed;
  const Bytes ok = RandomBytes(40, 9);
  bed.Send(Make(PacketType::TunnelData, ok));
  // A TunnelData header whose length field is below the minimum.
  const uint8_t bad[] = {1, 0, static_cast<uint8_t>(PacketType::TunnelData), 0};
  ASSERT_TRUE(bed.server->Write(bad));
  for (int i = 0; i < 400 && bed.conn->Connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(bed.conn->Connected());
  std::lock_guard lock(bed.rec.mu);
  ASSERT_EQ(bed.rec.seen.size(), 1u);
  EXPECT_EQ(bed.rec.seen[0].payload, ok);
}

}  // namespace
}  // namespace veyra::core
