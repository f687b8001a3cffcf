// Dota2Page: the body of the window below the header. Its sidebar holds the connect
// button with the connection state, the statistics card (address, ping, traffic), the
// link graph (link_graph.h) and the footer; a 1-pixel divider separates it from the area reserved
// for live match statistics, which shows only a heading and "Coming soon.".
//
// Everything is laid out again on every frame from one SessionView read at the start of
// the page; the page keeps no copy of the session's state.
//
// Ownership: made by the application's Initialize; lives as long as the application.
// Thread safety: main-loop thread only.
#pragma once

#include "client/application/window/app.h"
#include "client/application/window/link_graph.h"

namespace veyra::app {

class Dota2Page {
 public:
  // stats: the live-match model (not drawn yet: no message carries match data).
  Dota2Page(VeyraApplication& app, SessionPort& session, core::Dota2Stats& stats);

  // Sidebar (weight 0.3), divider (one device pixel), statistics area (weight 0.7).
  void Layout(FrameContext& gtx, Rect area);
  void Sidebar(FrameContext& gtx, Rect area, const SessionView& view);
  void StatsArea(FrameContext& gtx, Rect area);

 private:
  VeyraApplication& app_;
  SessionPort& session_;
  core::Dota2Stats& dota2Stats_;
  LinkGraph graph_;
};

}  // namespace veyra::app
