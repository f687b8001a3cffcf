// The link-quality model against a fake transport and a fake clock: each case is a
// script of readings, one per line, and the figures the model must draw from them.
#include "client/core/link_quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::core {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// One reading of the fake transport: what happened on the link since the previous one.
struct Step {
  double at;  // seconds on the fake steady clock
  int conn;   // which connection (a new one starts its counters at zero)
  uint64_t dataIn = 0, lost = 0, rebuilt = 0, resent = 0;
  int32_t srtt = -1, rttvar = 0;  // -1: no round trip measured yet
  int64_t pingMs = 0;             // a Pong with this round trip came in (0: none)
  bool connect = false;           // the user's new Connect (Clear) comes first
};

// The transport's cumulative counters as a session would report them.
class FakeTransport {
 public:
  LinkReading Read(const Step& s) {
    if (s.conn != conn_) {
      conn_ = s.conn;
      stats_ = kcp::SessionStats{};
      ping_ = 0;
    }
    stats_.data_in += s.dataIn;
    stats_.datagrams_in += s.dataIn;
    stats_.datagrams_out += s.dataIn / 2;
    stats_.data_lost_in += s.lost;
    stats_.fec_rebuilt += s.rebuilt;
    stats_.retrans_fast += s.resent;
    stats_.srtt_ms = s.srtt;
    stats_.rttvar_ms = s.rttvar;
    if (s.pingMs > 0) {
      ++pongs_;
      ping_ = s.pingMs * 1'000'000;
    }
    LinkReading r;
    r.connection = &ids_[conn_ % 8];
    r.transport = stats_;
    r.pongs = pongs_;
    r.pingNanos = ping_;
    return r;
  }

 private:
  int conn_ = -1;
  kcp::SessionStats stats_;
  uint64_t pongs_ = 0;
  int64_t ping_ = 0;
  int ids_[8] = {};
};

std::vector<Step> steady(int from, int seconds, int conn, uint64_t dataIn, int32_t srtt,
                         int32_t rttvar) {
  std::vector<Step> out;
  for (int i = 0; i < seconds; ++i) {
    Step s{static_cast<double>(from + i), conn};
    s.dataIn = dataIn;
    s.srtt = srtt;
    s.rttvar = rttvar;
    out.push_back(s);
  }
  return out;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Want {
  size_t samples;  // in the ring
  size_t gaps;     // of them, seconds without a reading
  int seconds10, seconds60;
  double lossBefore10, lossAfter10, lossBefore60, repaired60;
  uint64_t resent60;
  double jitter10;
  int32_t latency;   // newest
  const char* line;  // over 60 s
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Want want;
};

TEST(LinkQuality, Scripts) {
  // Second 0 of every connection is its baseline: its counts are not seen.
  auto burst = steady(0, 20, 1, 100, 40, 3);
  for (int i : {12, 13}) {  // two bad seconds, 8 and 7 seconds before the newest
    burst[i].dataIn = 80;
    burst[i].lost = 20;
    burst[i].rebuilt = 15;
    burst[i].resent = 4;
  }
  auto oldBurst = steady(0, 30, 1, 100, 40, 3);
  oldBurst[5].dataIn = 50;
  oldBurst[5].lost = 50;  // older than 10 s: only the long window sees it
  oldBurst[5].rebuilt = 30;
  auto rebuildOnly = steady(0, 11, 1, 90, 25, 1);
  for (auto& s : rebuildOnly) {
    s.lost = 10;
    s.rebuilt = 10;
  }
  auto withPing = steady(0, 3, 1, 0, -1, 0);
  withPing[2].pingMs = 38;  // no transport round trip yet: the Ping's counts
  auto fullRing = steady(0, 200, 1, 10, 30, 2);
  auto reconnectByUser = steady(0, 10, 1, 100, 40, 3) + steady(30, 5, 2, 100, 20, 1);
  reconnectByUser[10].connect = true;

  const Case cases[] = {
      {"no traffic",
       steady(0, 10, 1, 0, -1, 0),
       {10, 0, 10, 10, 0, 0, 0, 0, 0, 0, -1, "loss 0.0% - repaired 0 - resent 0"}},
      {"steady",
       steady(0, 30, 1, 100, 38, 2),
       {30, 0, 10, 30, 0, 0, 0, 0, 0, 2, 38, "loss 0.0% - repaired 0 - resent 0"}},
      {"bursts of loss",
       burst,
       // 10 s: 8 x 100 + 2 x 80 arrived, 40 lost, 30 rebuilt.
       {20, 0, 10, 20, 40.0 / 1000, 10.0 / 1000, 40.0 / (17 * 100 + 2 * 80 + 40), 0.75, 8, 3, 40,
        "loss 2.1% - repaired 30 - resent 8"}},
      {"a burst older than ten seconds",
       oldBurst,
       {30, 0, 10, 30, 0, 0, 50.0 / (28 * 100 + 50 + 50), 0.6, 0, 3, 40,
        "loss 1.7% - repaired 30 - resent 0"}},
      {"rebuild only",
       rebuildOnly,
       {11, 0, 10, 11, 0.1, 0, 0.1, 1, 0, 1, 25, "loss 10.0% - repaired 100 - resent 0"}},
      {"Ping round trip before the transport has one",
       withPing,
       {3, 0, 3, 3, 0, 0, 0, 0, 0, 0, 38, "loss 0.0% - repaired 0 - resent 0"}},
      {"ring keeps 120 seconds",
       fullRing,
       {120, 0, 10, 60, 0, 0, 0, 0, 0, 2, 30, "loss 0.0% - repaired 0 - resent 0"}},
      {"reconnect keeps the history with the outage as a gap",
       steady(0, 10, 1, 100, 40, 3) + steady(14, 6, 2, 100, 50, 5),
       // Seconds 10..13 missing; connection 2's first second is its baseline.
       {20, 4, 6, 16, 0, 0, 0, 0, 0, 5, 50, "loss 0.0% - repaired 0 - resent 0"}},
      {"a new Connect clears",
       reconnectByUser,
       {5, 0, 5, 5, 0, 0, 0, 0, 0, 1, 20, "loss 0.0% - repaired 0 - resent 0"}},
      {"readings within one second count once",
       std::vector<Step>{{0, 1, 100}, {0.2, 1, 100}, {1, 1, 100}, {1.3, 1, 100}, {2.05, 1, 100}},
       {3, 0, 3, 3, 0, 0, 0, 0, 0, 0, -1, "loss 0.0% - repaired 0 - resent 0"}},
      {"an outage longer than the ring",
       steady(0, 5, 1, 100, 40, 3) + steady(500, 2, 1, 100, 40, 3),
       {120, 118, 2, 2, 0, 0, 0, 0, 0, 3, 40, "loss 0.0% - repaired 0 - resent 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkQuality q;
    FakeTransport t;
    for (const Step& s : c.steps) {
      if (s.connect) {
        const uint64_t before = q.Version();
        q.Clear();
        EXPECT_TRUE(q.Samples().empty());
        EXPECT_NE(q.Version(), before);
      }
      const uint64_t before = q.Version();
      const size_t had = q.Samples().size();
      q.Sample(static_cast<int64_t>(s.at * kSec), t.Read(s));
      // Readers redraw when the version moved: exactly when the ring changed.
      EXPECT_EQ(q.Version() != before, q.Samples().size() != had || had == 120);
    }
    const auto samples = q.Samples();
    EXPECT_EQ(samples.size(), c.want.samples);
    size_t gaps = 0;
    for (const auto& s : samples) gaps += s.up ? 0 : 1;
    EXPECT_EQ(gaps, c.want.gaps);
    const LinkFigures f10 = q.Figures(LinkQuality::kShortWindow);
    const LinkFigures f60 = q.Figures(LinkQuality::kLongWindow);
    EXPECT_EQ(f10.seconds, c.want.seconds10);
    EXPECT_EQ(f60.seconds, c.want.seconds60);
    EXPECT_NEAR(f10.lossBefore, c.want.lossBefore10, 1e-9);
    EXPECT_NEAR(f10.lossAfter, c.want.lossAfter10, 1e-9);
    EXPECT_NEAR(f60.lossBefore, c.want.lossBefore60, 1e-9);
    EXPECT_NEAR(f60.repairedShare, c.want.repaired60, 1e-9);
    EXPECT_EQ(f60.resent, c.want.resent60);
    EXPECT_NEAR(f10.jitterMs, c.want.jitter10, 1e-9);
    EXPECT_EQ(f10.latencyMs, c.want.latency);
    EXPECT_EQ(LinkLine(f60), c.want.line);
  }
}

TEST(LinkQuality, StatusFieldsAndPercent) {
  LinkFigures f;
  f.lossBefore = 0.004;
  f.lossAfter = 0.0004;
  f.jitterMs = 2.6;
  f.rebuilt = 37;
  f.resent = 3;
  EXPECT_EQ(LinkLine(f), "loss 0.4% - repaired 37 - resent 3");
  EXPECT_EQ(LinkStatusFields(f), "loss=0.4% loss_after_fec=0.0% jitter=3ms");
  EXPECT_EQ(PercentText(1), "100.0%");
  EXPECT_EQ(PercentText(0), "0.0%");
}

}  // namespace
}  // namespace veyra::core
