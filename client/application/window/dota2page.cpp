/*
 * Lays out the window body anew on each frame from the single SessionView that Layout reads, as a
 * sidebar and a statistics area split by a divider. Sidebar stacks the connection controls and the
 * card from the top, places the footer on the bottom edge, and gives the link graph the space
 * between them. Most helpers return the height they used so the caller can move its y down.
 * Clickable labels are called twice per frame with one click state, first only for their size and
 * then at their place.
 */
#include "client/application/window/dota2page.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "client/application/pictures/icons.h"
#include "client/application/window/app.h"
#include "client/application/window/palette.h"
#include "client/settings.h"

namespace veyra::app {
namespace {

ImVec2 v2(float x, float y) { return ImVec2(x, y); }

constexpr float kButtonDp = 110;

// The text styles of the page.
constexpr TextStyle kStatus{Face::kDefault, Weight::kBold, 12};
// Each style must equal exactly one of the face, weight and size triples that FontSet builds,
// because FontSet::Get matches only those.
constexpr TextStyle kHeading{Face::kDefault, Weight::kBold, 24};
constexpr TextStyle kComingSoon{Face::kDefault, Weight::kNormal, 16};
constexpr TextStyle kRowLabel{Face::kDefault, Weight::kNormal, 12};
// Both card values, the clickable address as well as the ping.
constexpr TextStyle kRowValue{Face::kMonospace, Weight::kBold, 12};
// Light monospaced at 20 sp, the size the font set builds with the arrow range so the traffic
// arrows have glyphs.
constexpr TextStyle kArrow{Face::kMonospace, Weight::kLight, 20};
constexpr TextStyle kFigure{Face::kMonospace, Weight::kNormal, 11};
constexpr TextStyle kCredit{Face::kDefault, Weight::kNormal, 11};

}  // namespace

Dota2Page::Dota2Page(VeyraApplication& app, Painter& painter, SessionPort& session,
                     core::Dota2Stats& stats)
    : app_(app), painter_(painter), session_(session), dota2Stats_(stats), graph_(painter) {}

void Dota2Page::Layout(FrameContext& frame, Rect area) {
  // One read of the session per frame.
  const SessionView view = session_.View();
  // One pixel is held back for the divider, and max stops a collapsed area from giving a negative
  // width. Example: an area 801 px wide gives flex 800 and a 240 px sidebar, so the divider spans
  // x0+240..x0+241 and the statistics area starts at x0+241.
  const float flex = std::max(0.0f, area.x1 - area.x0 - 1);
  const float sidebarW = std::round(flex * 0.3f);
  const float divX = area.x0 + sidebarW;
  Sidebar(frame, Rect{area.x0, area.y0, divX, area.y1}, view);
  // One device pixel wide at every scale.
  frame.ops->AddRectFilled(v2(divX, area.y0), v2(divX + 1, area.y1), dividerColor);
  StatsArea(frame, Rect{divX + 1, area.y0, area.x1, area.y1});
}

void Dota2Page::Sidebar(FrameContext& frame, Rect area, const SessionView& view) {
  const float in = frame.Pixels(20);
  const Rect inner{area.x0 + in, area.y0 + in, area.x1 - in, area.y1 - in};
  float y = inner.y0;
  y += ConnectionControls(frame, view, (inner.x0 + inner.x1) / 2, y);
  y += frame.Pixels(20);
  NetworkStats(frame, view, inner.x0, inner.x1, y);
  // The footer is placed first, on the bottom edge, so that its height is known before the graph's
  // box is computed.
  const float footerH = Footer(frame, inner.x0, inner.x1, inner.y1);
  // The card is 120 dp tall from 20 dp below y; the graph and its line fill what is left
  // above the footer, with a wider gap to the footer than to the card.
  const float cardBottom = y + frame.Pixels(20) + frame.Pixels(120);
  // cardBottom repeats NetworkStats's 20 dp gap and 120 dp card rather than using its return
  // value, so the two places must change together.
  graph_.Draw(
      frame,
      Rect{inner.x0, cardBottom + frame.Pixels(8), inner.x1, inner.y1 - footerH - frame.Pixels(24)},
      view);
}

void Dota2Page::StatsArea(FrameContext& frame, Rect area) {
  const Image& img = ProgramIcons().dota2Image;
  const float side = std::floor(img.width * 0.6f * frame.scale);
  const Size title = painter_.MeasureText(kHeading, "Live Match Stats");
  const Size soon = painter_.MeasureText(kComingSoon, "Coming soon.");
  // The whole block is centred vertically: picture, 20 dp, heading, 8 dp, subtitle. Example: an
  // area 600 px tall with a total of 300 puts the picture's top at y0 + 150.
  const float total = side + frame.Pixels(20) + title.h + frame.Pixels(8) + soon.h;
  const float cx = (area.x0 + area.x1) / 2;
  float y = std::round(area.y0 + (area.y1 - area.y0 - total) / 2);
  painter_.DrawImage(frame, img, std::round(cx - side / 2), y, side, side);
  y += side + frame.Pixels(20);
  painter_.DrawText(frame, kHeading, cx - title.w / 2, y, textColor, "Live Match Stats");
  y += title.h + frame.Pixels(8);
  painter_.DrawText(frame, kComingSoon, cx - soon.w / 2, y, mutedTextColor, "Coming soon.");
}

float Dota2Page::ConnectionControls(FrameContext& frame, const SessionView& view, float cx,
                                    float y0) {
  const float side = frame.Pixels(kButtonDp);
  ConnectButton(frame, view, std::round(cx - side / 2), y0);
  // The status defaults to disconnected. The branches below are tried in order, so connected beats
  // reconnecting, and reconnecting beats the application's own connecting flag.
  struct Status {
    const char* text;
    uint32_t color;
  } status{"DISCONNECTED", mutedTextColor};
  // The formatted text lives outside the branch so that the pointer stored in status stays valid
  // until DrawText below.
  std::string reconnecting;
  if (view.connected) {
    status = {"CONNECTED", connectedColor};
    app_.ClearConnecting();  // the action under way has reached its goal
  } else if (view.reconnecting) {
    // The session is re-dialled by itself; Disconnect stays on offer.
    reconnecting = fmt::format("RECONNECTING... (attempt {})", view.reconnectAttempt);
    status = {reconnecting.c_str(), connectingColor};
  } else if (app_.Connecting()) {
    status = {"CONNECTING...", connectingColor};
  }
  // The text is centred 15 dp under the button, and the returned height covers the button, the gap
  // and the text.
  const Size t = painter_.MeasureText(kStatus, status.text);
  const float ty = y0 + side + frame.Pixels(15);
  painter_.DrawText(frame, kStatus, cx - t.w / 2, ty, status.color, status.text);
  return side + frame.Pixels(15) + t.h;
}

void Dota2Page::ConnectButton(FrameContext& frame, const SessionView& view, float x, float y) {
  // The picture follows the same precedence as the status text: connected shows the disconnect
  // picture, any dial under way shows the connecting one, and otherwise the connect picture is
  // shown.
  const Icons& icons = ProgramIcons();
  // Chosen before the click is handled: a click shows in the image from the next frame.
  const Image& img = view.connected                           ? icons.disconnectImage
                     : app_.Connecting() || view.reconnecting ? icons.connectingImage
                                                              : icons.connectImage;
  const float side = frame.Pixels(kButtonDp);
  if (painter_.ClickableArea(connectButton_, "##connect", Rect{x, y, x + side, y + side})) {
    app_.onConnectButtonClicked();
  }
  if (connectButton_.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // One image pixel per dp, centred on the click area and not clipped to it: the picture
  // is a little larger than the area, and its glow (faded out towards the picture's edge
  // when it was loaded) spills evenly on all four sides instead of ending in a square cut.
  const float w = frame.Pixels(static_cast<float>(img.width));
  const float h = frame.Pixels(static_cast<float>(img.height));
  // Example: a picture 130 px wide at scale 2 draws 260 px wide over a 220 px button, so it spills
  // 20 px on each side.
  painter_.DrawImage(frame, img, x + (side - w) / 2, y + (side - h) / 2, w, h);
}

float Dota2Page::NetworkStats(FrameContext& frame, const SessionView& view, float x0, float x1,
                              float y0) {
  const float top = y0 + frame.Pixels(20);
  const float bottom = top + frame.Pixels(120);
  // The card has 12 dp corners, and the clip rect keeps long values inside it; it is popped before
  // returning.
  frame.ops->AddRectFilled(v2(x0, top), v2(x1, bottom), panelColor, frame.Pixels(12));
  frame.ops->PushClipRect(v2(x0, top), v2(x1, bottom), true);
  const float in = frame.Pixels(15);
  const float ix0 = x0 + in, ix1 = x1 - in;
  float y = top + in;
  y += StatRow(frame, ix0, ix1, y, "IP ADDRESS", view.ip, true);
  y += frame.Pixels(10);
  y += StatRow(frame, ix0, ix1, y, "PING", view.ping, false);
  y += frame.Pixels(10);
  // Arrow and figure share a baseline: the taller of the two sets it.
  const float arrowAscent = painter_.Ascent(kArrow);
  const float figureAscent = painter_.Ascent(kFigure);
  const float arrowH = painter_.MeasureText(kArrow, "\u2193").h;
  const float figureH = painter_.MeasureText(kFigure, "0").h;
  // Example: an arrow ascent of 16 and a figure ascent of 9 put the baseline 16 below y, so the
  // figure's top sits 7 lower than the arrow's. y then moves past the deeper of the two descents.
  const float baseline = y + std::max(arrowAscent, figureAscent);
  StatItemMini(frame, ix0, baseline, "\u2193", view.receive, false);
  StatItemMini(frame, ix1, baseline, "\u2191", view.send, true);
  y = baseline + std::max(arrowH - arrowAscent, figureH - figureAscent);
  frame.ops->PopClipRect();
  return (y + in + frame.Pixels(10)) - y0;
}

float Dota2Page::StatRow(FrameContext& frame, float x0, float x1, float y, const std::string& label,
                         const std::string& value, bool clickable) {
  // The row is as tall as the taller of its label and value, each is centred vertically in it, and
  // the value is right-aligned at x1.
  const Size l = painter_.MeasureText(kRowLabel, label);
  // For a clickable value, this first call is used only for its size.
  const Size v = clickable ? painter_.ClickableLabel(frame, 0, 0, 0, value, textColor, nullptr,
                                                     ipAddressClick_, "##ip", true, kRowValue)
                           : painter_.MeasureText(kRowValue, value);
  const float h = std::max(l.h, v.h);
  painter_.DrawText(frame, kRowLabel, x0, y + (h - l.h) / 2, mutedTextColor, label);
  const float vx = std::round(x1 - v.w);
  if (clickable) {
    // Every clickable row shares ipAddressClick_ and the ##ip id, so the card can hold only one
    // clickable row; a click copies the value shown.
    painter_.ClickableLabel(frame, vx, y, h, value, textColor, nullptr, ipAddressClick_, "##ip",
                            false, kRowValue);
    if (ipAddressClick_.clicked) painter_.CopyToClipboard(value);
  } else {
    painter_.DrawText(frame, kRowValue, vx, y + (h - v.h) / 2, textColor, value);
  }
  return h;
}

float Dota2Page::StatItemMini(FrameContext& frame, float x, float baseline,
                              const std::string& arrow, const std::string& value, bool alignRight) {
  const Size a = painter_.MeasureText(kArrow, arrow);
  const Size v = painter_.MeasureText(kFigure, value);
  const float w = a.w + frame.Pixels(5) + v.w;
  const float left = std::round(alignRight ? x - w : x);
  painter_.DrawText(frame, kArrow, left, baseline - painter_.Ascent(kArrow), mutedTextColor, arrow);
  painter_.DrawText(frame, kFigure, left + a.w + frame.Pixels(5),
                    baseline - painter_.Ascent(kFigure), textColor, value);
  return w;
}

float Dota2Page::Footer(FrameContext& frame, float x0, float x1, float y1) {
  const std::string voice = settings::Current().VoiceServerAddress();
  const std::string& credit = settings::Current().host_credit;
  const std::string label = "TeamSpeak: " + voice;
  // The check mark and the U+FE0F selector after it rely on the 11 sp default font, which is the
  // one fonts.cpp merges the mark into and gives a zero-width selector glyph.
  static constexpr std::string_view kCreditText = "\u2714\uFE0F Hosted by";

  const Image& ts = ProgramIcons().teamspeakImage;
  // Both rows are measured first, at a zero position with true, so that the footer's height is
  // known before anything is placed.
  const Size row1 = painter_.ClickableLabel(frame, 0, 0, 0, label, mutedTextColor, &ts,
                                            teamspeakClick_, "##teamspeak", true);
  const Size creditText = painter_.MeasureText(kCredit, kCreditText);
  const Size creditLink = painter_.ClickableLabel(frame, 0, 0, 0, credit, mutedTextColor, nullptr,
                                                  domainClick_, "##domain", true);
  const float row2H = std::max(creditText.h, creditLink.h);
  const float height = row1.h + frame.Pixels(8) + row2H;

  const float cx = (x0 + x1) / 2;
  // The footer is placed upward from y1: row 1 at the top, then an 8 dp gap, then row 2 resting on
  // y1.
  const float top = y1 - height;
  painter_.ClickableLabel(frame, std::round(cx - row1.w / 2), top, row1.h, label, mutedTextColor,
                          &ts, teamspeakClick_, "##teamspeak", false);
  // A click only copies: neither label opens a browser or any other program.
  if (teamspeakClick_.clicked) painter_.CopyToClipboard(voice);
  // Row 2 is the credit text, a 4 dp gap and the link, centred as one group, with each part
  // centred vertically in row2H.
  const float row2W = creditText.w + frame.Pixels(4) + creditLink.w;
  const float r2x = std::round(cx - row2W / 2);
  const float r2y = top + row1.h + frame.Pixels(8);
  painter_.DrawText(frame, kCredit, r2x, r2y + (row2H - creditText.h) / 2, mutedTextColor,
                    kCreditText);
  painter_.ClickableLabel(frame, r2x + creditText.w + frame.Pixels(4), r2y, row2H, credit,
                          mutedTextColor, nullptr, domainClick_, "##domain", false);
  if (domainClick_.clicked) painter_.CopyToClipboard(credit);
  return height;
}

}  // namespace veyra::app
