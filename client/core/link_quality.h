// LinkQuality: what the user sees of the link beyond one ping figure. Once a second while
// a session is up, the session's monitor hands it a reading of the transport (the
// segment layer's smoothed round trip and its deviation, datagrams both ways,
// retransmissions, datagrams lost on the way in and those FEC rebuilt) and the latest
// Ping/Pong round trip; the model keeps one sample per second for the last 120 seconds
// and works out loss, repair and jitter over the last 10 and 60 seconds.
//
// Seconds without a reading (a re-dial under way) are kept as gaps, so the graph shows
// the outage where it was. A re-dial keeps the history; a new Connect by the user starts
// it afresh (Clear). Counters are cumulative per connection: a reading of another
// connection than the previous one is its first, taken as the baseline of the next.
//
// Figures, over the connected seconds of a window:
//   loss before repair: the peer's data datagrams that did not arrive / those it sent
//   loss after repair:  those neither arrived nor were rebuilt by FEC / those it sent
//   repaired share:     rebuilt / lost (0 when nothing was lost)
//   resent:             our segments sent again (what the peer lost even after its repair)
//   jitter:             the mean of the transport's round-trip deviation (ms)
// Only the way in can be measured without new bytes on the wire; the way out shows as
// retransmissions.
//
// Thread safety: every member may be called from any thread; one lock guards the ring.
// Sample is called by the monitor thread; the window, the tray and headless mode read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/kcp/stats.h"

namespace veyra::core {

// One reading of the current connection, cumulative since it was dialled.
struct LinkReading {
  // Identifies the connection the counters belong to (never dereferenced).
  const void* connection = nullptr;
  kcp::SessionStats transport;
  uint64_t pongs = 0;     // Pongs received so far by the client
  int64_t pingNanos = 0;  // the latest Ping/Pong round trip, 0 before the first
};

// One second of the link.
struct LinkSample {
  bool up = false;       // a reading was taken in this second; false: a gap
  int32_t srttMs = -1;   // the transport's smoothed round trip; -1 before the first ACK
  int32_t rttvarMs = 0;  // its mean deviation
  int32_t pingMs = -1;   // the Ping/Pong round trip when a Pong came in this second
  // Over the second (0 in the first second of a connection, which is the baseline).
  uint64_t sent = 0, received = 0;  // datagrams
  uint64_t resent = 0;              // retransmitted segments
  uint64_t rebuilt = 0;             // data datagrams FEC rebuilt
  uint64_t lost = 0;                // the peer's data datagrams that did not arrive
  uint64_t dataIn = 0;              // the peer's data datagrams that did
  // The latency the graph draws: the smoothed round trip, else the Ping's; -1: none.
  int32_t LatencyMs() const;
};

// The figures of one window.
struct LinkFigures {
  int seconds = 0;  // connected seconds in the window
  uint64_t sent = 0, received = 0, resent = 0, rebuilt = 0, lost = 0, dataIn = 0;
  double lossBefore = 0;     // 0..1
  double lossAfter = 0;      // 0..1
  double repairedShare = 0;  // 0..1
  double jitterMs = 0;
  int32_t latencyMs = -1;  // the newest sample's latency in the window; -1: none
  bool HasData() const { return seconds > 0; }
};

class LinkQuality {
 public:
  static constexpr int kSeconds = 120;
  static constexpr int kShortWindow = 10;
  static constexpr int kLongWindow = 60;

  // One reading at steady time now (ns). Readings less than half a second after the
  // previous one are ignored; a longer pause leaves gap seconds before this one.
  void Sample(int64_t nowNanos, const LinkReading& reading);
  // A new Connect: the last session's history goes.
  void Clear();

  // The ring, oldest first: at most kSeconds samples, the newest last.
  std::vector<LinkSample> Samples() const;
  // Figures over the newest `seconds` seconds of the ring.
  LinkFigures Figures(int seconds) const;
  // Bumped by every sample and by Clear: a reader redraws when it moved.
  uint64_t Version() const;

 private:
  LinkFigures figuresLocked(int seconds) const;
  void pushLocked(const LinkSample& s);

  mutable std::mutex mu_;
  std::vector<LinkSample> ring_;  // kSeconds slots once full
  size_t head_ = 0;               // the slot of the next sample once the ring is full
  std::optional<int64_t> lastAt_;
  const void* connection_ = nullptr;
  LinkReading previous_;
  uint64_t version_ = 0;
};

// The texts shown of the figures.
// "loss 0.4% - repaired 37 - resent 3": the window's line under the graph.
std::string LinkLine(const LinkFigures& f);
// "loss=0.4% loss_after_repair=0.0% jitter=3ms": the headless status line's part.
std::string LinkStatusFields(const LinkFigures& f);
// A share as a percentage with one decimal ("0.4%"); "0%" for none.
std::string PercentText(double share);

}  // namespace veyra::core
