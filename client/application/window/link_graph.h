// LinkGraph: the sidebar's picture of the link between the statistics card and the
// footer. The last 120 seconds of latency as a line (one point a second, broken where the
// session was down), the seconds that lost datagrams marked along the bottom (amber when
// FEC rebuilt them all, red when some were still missing), a millisecond axis scaled to
// the data, and under it one line of figures over the last 60 seconds:
// "loss 0.4% - repaired 37 - resent 3".
//
// While the session is not up the last session's graph stays, greyed; before the first
// session (or once a new Connect cleared it, until its first reading) nothing is drawn.
// The graph draws from the frame's SessionView only, so it changes when the session's
// once-a-second update asks for a frame and costs nothing in between.
//
// Ownership: the page owns one; it borrows the application's painter.
// Thread safety: main-loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "client/application/window/painter.h"
#include "client/application/window/session_port.h"

namespace veyra::app {

class LinkGraph {
 public:
  explicit LinkGraph(Painter& painter) : painter_(painter) {}

  // Draws into r (the whole free area); nothing when there is no history.
  void Draw(FrameContext& gtx, Rect r, const SessionView& view);

  // The top of the millisecond axis for a largest latency of maxMs: the smallest of
  // 10, 20, 50, 100, 200, 500, 1000 ... ms that leaves a little room above it.
  static int32_t AxisTopMs(int32_t maxMs);

 private:
  Painter& painter_;
  std::string lastLine_;  // the figures line drawn last, logged when it changes
  int64_t lastLogged_ = 0;
};

}  // namespace veyra::app
