#include "client/application/window/dota2page.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "client/application/pictures/icons.h"
#include "client/application/window/palette.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

ImVec2 v2(float x, float y) { return ImVec2(x, y); }

constexpr float kButtonDp = 110;

}  // namespace

Dota2Page::Dota2Page(VeyraApplication& app, SessionPort& session, core::Dota2Stats& stats)
    : app_(app), session_(session), dota2Stats_(stats), graph_(app) {}

void Dota2Page::Layout(FrameContext& gtx, Rect area) {
  // One read of the session per frame.
  const SessionView view = session_.View();
  const float flex = std::max(0.0f, area.x1 - area.x0 - 1);
  const float sidebarW = std::round(flex * 0.3f);
  const float divX = area.x0 + sidebarW;
  Sidebar(gtx, Rect{area.x0, area.y0, divX, area.y1}, view);
  // One device pixel wide at every scale.
  gtx.ops->AddRectFilled(v2(divX, area.y0), v2(divX + 1, area.y1), dividerColor);
  StatsArea(gtx, Rect{divX + 1, area.y0, area.x1, area.y1});
}

void Dota2Page::Sidebar(FrameContext& gtx, Rect area, const SessionView& view) {
  const float in = gtx.Dp(20);
  const Rect inner{area.x0 + in, area.y0 + in, area.x1 - in, area.y1 - in};
  float y = inner.y0;
  y += app_.ConnectionControls(gtx, view, (inner.x0 + inner.x1) / 2, y);
  y += gtx.Dp(20);
  app_.NetworkStats(gtx, view, inner.x0, inner.x1, y);
  // The card is 120 dp tall from 20 dp below y; the graph fills what is left above the
  // footer.
  const float cardBottom = y + gtx.Dp(20) + gtx.Dp(120);
  const float footerH = app_.Footer(gtx, inner.x0, inner.x1, inner.y1, true);
  graph_.Draw(
      gtx, Rect{inner.x0, cardBottom + gtx.Dp(8), inner.x1, inner.y1 - footerH - gtx.Dp(12)}, view);
  app_.Footer(gtx, inner.x0, inner.x1, inner.y1, false);
}

void Dota2Page::StatsArea(FrameContext& gtx, Rect area) {
  const Image& img = ProgramIcons().dota2Image;
  const float side = std::floor(img.width * 0.6f * gtx.scale);
  const auto title = app_.MeasureText(gtx, Face::kDefault, Weight::kBold, 24, "Live Match Stats");
  const auto soon = app_.MeasureText(gtx, Face::kDefault, Weight::kNormal, 16, "Coming soon.");
  const float total = side + gtx.Dp(20) + title.h + gtx.Dp(8) + soon.h;
  const float cx = (area.x0 + area.x1) / 2;
  float y = std::round(area.y0 + (area.y1 - area.y0 - total) / 2);
  app_.DrawImage(gtx, img, std::round(cx - side / 2), y, side, side);
  y += side + gtx.Dp(20);
  app_.DrawText(gtx, Face::kDefault, Weight::kBold, 24, cx - title.w / 2, y, textColor,
                "Live Match Stats");
  y += title.h + gtx.Dp(8);
  app_.DrawText(gtx, Face::kDefault, Weight::kNormal, 16, cx - soon.w / 2, y, mutedTextColor,
                "Coming soon.");
}

// --- the application's panel views ---

float VeyraApplication::ConnectionControls(FrameContext& gtx, const SessionView& view, float cx,
                                           float y0) {
  const float side = gtx.Dp(kButtonDp);
  ConnectButton(gtx, view, std::round(cx - side / 2), y0);
  struct Status {
    const char* text;
    uint32_t color;
  } status{"DISCONNECTED", mutedTextColor};
  std::string reconnecting;
  if (view.connected) {
    status = {"CONNECTED", connectedColor};
    connecting_ = false;  // the action under way has reached its goal
  } else if (view.reconnecting) {
    // The session is re-dialled by itself; Disconnect stays on offer.
    reconnecting = fmt::format("RECONNECTING... (attempt {})", view.reconnectAttempt);
    status = {reconnecting.c_str(), connectingColor};
  } else if (connecting_.load()) {
    status = {"CONNECTING...", connectingColor};
  }
  const auto t = MeasureText(gtx, Face::kDefault, Weight::kBold, 12, status.text);
  const float ty = y0 + side + gtx.Dp(15);
  DrawText(gtx, Face::kDefault, Weight::kBold, 12, cx - t.w / 2, ty, status.color, status.text);
  return side + gtx.Dp(15) + t.h;
}

void VeyraApplication::ConnectButton(FrameContext& gtx, const SessionView& view, float x, float y) {
  const Icons& icons = ProgramIcons();
  // Chosen before the click is handled: a click shows in the image from the next frame.
  const Image& img = view.connected                            ? icons.disconnectImage
                     : connecting_.load() || view.reconnecting ? icons.connectingImage
                                                               : icons.connectImage;
  const float side = gtx.Dp(kButtonDp);
  if (clickableArea(gtx, connectButton, "##connect", Rect{x, y, x + side, y + side})) {
    onConnectButtonClicked();
  }
  if (connectButton.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // One image pixel per dp from the area's corner, clipped to the area.
  gtx.ops->PushClipRect(v2(x, y), v2(x + side, y + side), true);
  DrawImage(gtx, img, x, y, gtx.Dp(static_cast<float>(img.width)),
            gtx.Dp(static_cast<float>(img.height)));
  gtx.ops->PopClipRect();
}

void VeyraApplication::onConnectButtonClicked() {
  if (session_.IsConnected()) {
    log::Infof("[APP-UI] Disconnect button clicked.");
    connecting_ = true;
    Invalidate();
    std::thread([this] {
      SetThreadName("connector");
      disconnectFromConn();
    }).detach();
  } else if (!connecting_.load()) {
    log::Infof("[APP-UI] Connect button clicked.");
    connecting_ = true;
    Invalidate();
    std::thread([this] {
      SetThreadName("connector");
      connectToVeyra();
    }).detach();
  }
  // Otherwise an action is under way: the click is ignored, and nothing is logged.
}

float VeyraApplication::NetworkStats(FrameContext& gtx, const SessionView& view, float x0, float x1,
                                     float y0) {
  const float top = y0 + gtx.Dp(20);
  gtx.ops->AddRectFilled(v2(x0, top), v2(x1, top + gtx.Dp(120)), panelColor, gtx.Dp(12));
  gtx.ops->PushClipRect(v2(x0, top), v2(x1, top + gtx.Dp(120)), true);
  const float in = gtx.Dp(15);
  const float ix0 = x0 + in, ix1 = x1 - in;
  float y = top + in;
  y += StatRow(gtx, ix0, ix1, y, "IP ADDRESS", view.ip, true);
  y += gtx.Dp(10);
  y += StatRow(gtx, ix0, ix1, y, "PING", view.ping, false);
  y += gtx.Dp(10);
  const auto arrowH = MeasureText(gtx, Face::kMonospace, Weight::kLight, 20, "\u2193").h;
  const auto valueH = MeasureText(gtx, Face::kMonospace, Weight::kNormal, 11, "0").h;
  const float rowH = std::max(arrowH, valueH);
  StatItemMini(gtx, ix0, y + rowH, "\u2193", view.receive, false);
  StatItemMini(gtx, ix1, y + rowH, "\u2191", view.send, true);
  y += rowH;
  gtx.ops->PopClipRect();
  return (y + in + gtx.Dp(10)) - y0;
}

float VeyraApplication::StatRow(FrameContext& gtx, float x0, float x1, float y,
                                const std::string& label, const std::string& value,
                                bool clickable) {
  const auto l = MeasureText(gtx, Face::kDefault, Weight::kNormal, 12, label);
  Size v;
  if (clickable) {
    v = ClickableLabel(gtx, 0, 0, 0, value, textColor, nullptr, ipAddressClick, "##ip", true);
  } else {
    v = MeasureText(gtx, Face::kMonospace, Weight::kBold, 12, value);
  }
  const float h = std::max(l.h, v.h);
  DrawText(gtx, Face::kDefault, Weight::kNormal, 12, x0, y + (h - l.h) / 2, mutedTextColor, label);
  const float vx = std::round(x1 - v.w);
  if (clickable) {
    ClickableLabel(gtx, vx, y, h, value, textColor, nullptr, ipAddressClick, "##ip", false);
    if (ipAddressClick.clicked) copyToClipboard(gtx, value);
  } else {
    DrawText(gtx, Face::kMonospace, Weight::kBold, 12, vx, y + (h - v.h) / 2, textColor, value);
  }
  return h;
}

float VeyraApplication::StatItemMini(FrameContext& gtx, float x, float bottom,
                                     const std::string& arrow, const std::string& value,
                                     bool alignRight) {
  const auto a = MeasureText(gtx, Face::kMonospace, Weight::kLight, 20, arrow);
  const auto v = MeasureText(gtx, Face::kMonospace, Weight::kNormal, 11, value);
  const float w = a.w + gtx.Dp(5) + v.w;
  const float left = alignRight ? x - w : x;
  DrawText(gtx, Face::kMonospace, Weight::kLight, 20, left, bottom - a.h, mutedTextColor, arrow);
  DrawText(gtx, Face::kMonospace, Weight::kNormal, 11, left + a.w + gtx.Dp(5), bottom - v.h,
           textColor, value);
  return w;
}

}  // namespace veyra::app
