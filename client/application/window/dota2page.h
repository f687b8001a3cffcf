// Dota2Page: the body of the window below the header. Its sidebar holds the connect
// button with the connection state, the statistics card (address, ping, traffic), the
// link graph (link_graph.h) and the footer (voice server and host credit); a 1-pixel divider
// separates it from the area reserved for live match statistics, which shows only a heading and
// "Coming soon.".
//
// Everything is laid out again on every frame from one SessionView read at the start of
// the page; the page keeps no copy of the session's state. It owns its widgets' click
// states; the connect button's click and the `connecting` flag belong to the
// application, which runs the actions.
//
// Ownership: made by the application's Initialize; lives as long as the application,
// whose painter and session it borrows.
// Thread safety: main-loop thread only.
#pragma once

#include <string>

#include "client/application/window/link_graph.h"
#include "client/application/window/painter.h"
#include "client/application/window/session_port.h"
#include "client/core/match_stats.h"

namespace veyra::app {

class VeyraApplication;

class Dota2Page {
 public:
  // stats: the live-match model (not drawn yet: no message carries match data).
  Dota2Page(VeyraApplication& app, Painter& painter, SessionPort& session, core::Dota2Stats& stats);

  // Sidebar (weight 0.3), divider (one device pixel), statistics area (weight 0.7).
  void Layout(FrameContext& frame, Rect area);

 private:
  void Sidebar(FrameContext& frame, Rect area, const SessionView& view);
  void StatsArea(FrameContext& frame, Rect area);
  // The connect button and the state under it, centred on cx; returns the height used.
  float ConnectionControls(FrameContext& frame, const SessionView& view, float cx, float y0);
  void ConnectButton(FrameContext& frame, const SessionView& view, float x, float y);
  // The statistics card across x0..x1 from y0; returns the height used.
  float NetworkStats(FrameContext& frame, const SessionView& view, float x0, float x1, float y0);
  float StatRow(FrameContext& frame, float x0, float x1, float y, const std::string& label,
                const std::string& value, bool clickable);
  // One arrow and figure standing on one baseline, from x (or ending at x).
  float StatItemMini(FrameContext& frame, float x, float baseline, const std::string& arrow,
                     const std::string& value, bool alignRight);
  // The footer with its bottom at y1, across x0..x1; returns its height.
  float Footer(FrameContext& frame, float x0, float x1, float y1);

  VeyraApplication& app_;
  Painter& painter_;
  SessionPort& session_;
  core::Dota2Stats& dota2Stats_;
  Clickable connectButton_, ipAddressClick_, teamspeakClick_, domainClick_;
  LinkGraph graph_;
};

}  // namespace veyra::app
