// Statistics texts, the stored subnet of an Accept, the match model and the controller's
// user texts: pure parts of the session, on every platform.
#include <gtest/gtest.h>

#include <atomic>

#include "client/core/client.h"
#include "client/core/connector.h"
#include "client/core/match_stats.h"
#include "client/core/stats.h"
#include "shared/constant/constant.h"

namespace veyra::core {
namespace {

// Units step by 1024 with two decimals from KB up, and TB is the last unit, so 2^63 bytes reads
// 2^63 / 2^40 = 8388608.00 TB. A value one short of the next unit stays in the smaller one:
// 1048575 / 1024 = 1023.999 rounds to 1024.00 KB.
TEST(Stats, HumanReadableBytes) {
  const struct {
    uint64_t b;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {(uint64_t{1} << 20) - 1, "1024.00 KB"},
      {uint64_t{1} << 20, "1.00 MB"},
      {(uint64_t{1} << 30) - 1, "1024.00 MB"},
      {uint64_t{1} << 30, "1.00 GB"},
      {uint64_t{1} << 40, "1.00 TB"},
      {uint64_t{1} << 63, "8388608.00 TB"},
      {UINT64_MAX, "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanReadableBytes(c.b), c.text) << c.b;
}

// Zero and negative round trips read as unmeasured, anything below one millisecond as <1ms, and
// the rest as whole milliseconds cut down, not rounded: 1999999 ns gives 1ms.
TEST(Stats, PingText) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {-5, "--"},        {0, "--"},          {1, "<1ms"},        {1000, "<1ms"},
      {999'999, "<1ms"}, {1'000'000, "1ms"}, {1'999'999, "1ms"}, {25'000'000, "25ms"},
  };
  for (const auto& c : cases) {
    Stats s;
    s.SetPing(c.ns);
    EXPECT_EQ(s.GetPing(), c.text) << c.ns;
  }
}

// Sent bytes add up (1350 + 8 = 1358, and 1358 / 1024 = 1.326 shows as 1.33 KB); the callback
// given at construction fires once per Update.
TEST(Stats, CountersAndCallback) {
  int calls = 0;
  Stats s([&] { ++calls; });
  s.IncrementSend(1350);
  s.IncrementSend(8);
  s.IncrementReceive(1536);
  EXPECT_EQ(s.SendBytes(), 1358u);
  EXPECT_EQ(s.GetSend(), "1.33 KB");
  EXPECT_EQ(s.GetReceive(), "1.50 KB");
  s.Update();
  s.Update();
  EXPECT_EQ(calls, 2);
  Stats quiet;
  quiet.Update();  // no callback: nothing happens
  EXPECT_EQ(ZeroStats().GetSend(), "0 B");
  EXPECT_EQ(ZeroStats().GetPing(), "--");
}

TEST(Session, AssignedSubnet) {
  using V = std::vector<uint8_t>;
  const V ffMask16 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const V mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 8, 0, 2};
  const V v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  V v6mask(16, 0);
  for (int i = 0; i < 8; ++i) v6mask[i] = 0xFF;
  const struct {
    const char* name;
    V addr, mask;
    const char* network;  // "" when empty
    size_t maskLen;
  } cases[] = {
      {"IPv4 /24", {10, 8, 0, 2}, {255, 255, 255, 0}, "10.8.0.0", 4},
      {"IPv4 /30", {10, 8, 0, 7}, {255, 255, 255, 252}, "10.8.0.4", 4},
      // The mapped-form mask of an IPv4 address is taken as its IPv4 part: /24, not /120.
      {"IPv4 address, 16-byte mask", {10, 8, 0, 2}, ffMask16, "10.8.0.0", 4},
      {"IPv4 address, short 16-byte mask", {10, 8, 0, 2}, V(16, 0), "", 16},
      {"IPv4-mapped address, 4-byte mask", mapped, {255, 255, 0, 0}, "10.8.0.0", 4},
      {"IPv6 /64", v6, v6mask, "2001:db8::", 16},
      {"IPv6 address, 4-byte mask", v6, {255, 255, 255, 0}, "", 4},
      {"no mask", {10, 8, 0, 2}, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IPNet n = assignedSubnet(c.addr, c.mask);
    EXPECT_EQ(n.ip.Empty() ? "" : n.ip.String(), c.network);
    EXPECT_EQ(n.mask_len, c.maskLen);
    // The stored mask is compared with the given one, or with its last maskLen bytes when fewer
    // were kept: the 16-byte mask ending in 0x00 is checked as 255.255.255.0.
    const auto want = c.maskLen < c.mask.size() ? std::span<const uint8_t>(c.mask).last(c.maskLen)
                                                : std::span<const uint8_t>(c.mask);
    EXPECT_TRUE(std::equal(n.Mask().begin(), n.Mask().end(), want.begin(), want.end()));
  }
}

// Attempts 0 and 1 both wait the base; after that each attempt doubles it, 1000 * 2^(attempt - 1)
// ms, up to the cap. Attempt 6 would be 32000 ms and is held to 30000.
TEST(Session, ReconnectBackoffDoublesUpToItsCap) {
  using std::chrono::milliseconds;
  const milliseconds base{1000}, cap{30000};
  const std::vector<int64_t> want = {1000, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int attempt = 0; attempt < static_cast<int>(want.size()); ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(ReconnectDelay(attempt, base, cap).count(), want[static_cast<size_t>(attempt)]);
  }
  EXPECT_EQ(ReconnectDelay(1'000'000, base, cap), cap);  // no overflow after days of trying
}

// The first error prints at once; later ones inside the 5 s interval are only counted. At 105 s
// the 99 repeats, the one at 104 s and the new one make 101. At 111 s, six seconds after that
// print, 106 s and 111 s make 2.
TEST(Session, RepeatedErrorsLogTheFirstThenACountPerInterval) {
  ::testing::internal::CaptureStdout();
  RepeatedErrorLog log("[TUNNEL] Write failed", std::chrono::milliseconds(5000));
  const int64_t s = 1'000'000'000;
  EXPECT_TRUE(log.Report(100 * s, Error("bad packet")));
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(log.Report(100 * s + i, Error("bad packet")));
  EXPECT_FALSE(log.Report(104 * s, Error("bad packet")));
  EXPECT_TRUE(log.Report(105 * s, Error("worse packet")));
  EXPECT_FALSE(log.Report(106 * s, Error("bad packet")));
  EXPECT_TRUE(log.Report(111 * s, Error("bad packet")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Every report is counted, printed or not: 1 + 99 + 1 + 1 + 1 + 1 = 104.
  EXPECT_EQ(log.Total(), 104u);
  EXPECT_NE(out.find("[TUNNEL] Write failed: bad packet"), std::string::npos) << out;
  EXPECT_NE(out.find("[TUNNEL] Write failed: 101 more since the last report, the latest: worse "
                     "packet"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[TUNNEL] Write failed: 2 more since the last report, the latest: bad packet"),
            std::string::npos)
      << out;
}

TEST(Session, SentinelTexts) {
  EXPECT_EQ(ErrClosedDuringHandshake().Text(), "connection closed during handshake");
  EXPECT_EQ(constant::ErrSessionRetriesExhausted().Text(),
            "failed to establish session, after 3 retries");
}

// The tunnel factory only returns a failure; nothing here needs a tunnel, and Close on a client
// that never connected still succeeds.
TEST(Session, NewClientIsIdle) {
  VeyraClient client(
      Context::Background(),
      [](const IP&, const std::optional<IPNet>&, const std::optional<UDPAddr>&)
          -> Result<std::shared_ptr<tun::VeyraTunnel>> { return Fail(Error("unused")); });
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.GetIP(), "N/A");
  EXPECT_EQ(client.CurrentConnection(), nullptr);
  EXPECT_EQ(client.CurrentTunnel(), nullptr);
  EXPECT_TRUE(client.Close());
}

// Each failure kind picks its prefix: a lookup failure gets the resolve prefix, used-up retries
// get the connection-failed one, and any other error shows its own text bare. A default outcome is
// ok with an empty text.
TEST(Connector, UserTexts) {
  using F = ConnectOutcome::Failure;
  EXPECT_EQ((ConnectOutcome{F::kResolve, Error("lookup x: no such host")}).UserText(),
            "Error: failed to resolve address: lookup x: no such host");
  EXPECT_EQ(
      (ConnectOutcome{F::kRetriesExhausted, constant::ErrSessionRetriesExhausted()}).UserText(),
      "Connection failed: failed to establish session, after 3 retries");
  EXPECT_EQ((ConnectOutcome{F::kOther, ErrCanceled()}).UserText(), "context canceled");
  EXPECT_TRUE(ConnectOutcome{}.ok());
  EXPECT_EQ(ConnectOutcome{}.UserText(), "");
}

// Before StartMatch the model reports nothing and ignores clock updates, firing no callback.
TEST(Dota2Stats, FollowsNoMatchUntilStarted) {
  std::atomic<int> updates{0};
  Dota2Stats m([&] { ++updates; });
  EXPECT_FALSE(m.IsActive());
  EXPECT_EQ(m.GetMatchID(), 0u);
  EXPECT_EQ(m.GetGameTime(), 0u);
  EXPECT_FALSE(m.IsCheatDetected());
  EXPECT_FALSE(m.IsWin());
  EXPECT_EQ(m.TeamSize() + m.EnemySize(), 0u);
  EXPECT_TRUE(m.Warnings().empty());
  const auto t0 = std::chrono::system_clock::now();
  m.UpdateGameTime(t0 + std::chrono::seconds(90));
  EXPECT_EQ(m.GetGameTime(), 0u);  // no match followed
  EXPECT_EQ(updates.load(), 0);

  m.StartMatch(7421, t0);
  EXPECT_TRUE(m.IsActive());
  EXPECT_EQ(m.GetMatchID(), 7421u);
  m.UpdateGameTime(t0 + std::chrono::seconds(90));
  EXPECT_EQ(m.GetGameTime(), 90u);
  m.UpdateGameTime(t0 + std::chrono::milliseconds(90500));  // same second: no update
  // Two callbacks so far: the start and the move to 90 s.
  EXPECT_EQ(updates.load(), 2);
  m.UpdateGameTime(t0 - std::chrono::seconds(5));  // a clock step back
  // A time before the start reads as 0 game seconds.
  EXPECT_EQ(m.GetGameTime(), 0u);
}

}  // namespace
}  // namespace veyra::core
