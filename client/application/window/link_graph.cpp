#include "client/application/window/link_graph.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "client/application/window/palette.h"
#include "shared/log/log.h"

namespace veyra::app {
namespace {

ImVec2 v2(float x, float y) { return ImVec2(x, y); }

// Half the colour's opacity: the greyed graph of a session that is not up.
uint32_t faded(uint32_t c) { return (c & 0x00FFFFFFu) | (((c >> 24) / 2) << 24); }

constexpr TextStyle kLine{Face::kMonospace, Weight::kNormal, 11};
// The axis figures share the figures line's face: one of the sizes the painter builds.
constexpr TextStyle kAxis = kLine;

// Figures lines are logged at most this often, when they changed.
constexpr int64_t kLogEveryNanos = 5'000'000'000;

}  // namespace

int32_t LinkGraph::AxisTopMs(int32_t maxMs) {
  // 10 % headroom, so the line never runs along the top edge.
  const int64_t want = std::max<int64_t>(1, static_cast<int64_t>(maxMs) * 11 / 10);
  for (int64_t decade = 10;; decade *= 10) {
    for (int64_t step : {1, 2, 5}) {
      const int64_t top = decade * step;
      if (top >= want || top >= 1'000'000'000) return static_cast<int32_t>(top);
    }
  }
}

void LinkGraph::Draw(FrameContext& frame, Rect r, const SessionView& view) {
  const std::vector<core::LinkSample>& samples = view.link;
  if (samples.empty() || r.x1 - r.x0 < frame.Pixels(40) || r.y1 - r.y0 < frame.Pixels(40)) return;
  const bool live = view.connected;
  const uint32_t ink = live ? connectedColor : mutedTextColor;
  const uint32_t label = live ? mutedTextColor : faded(mutedTextColor);

  // The figures line at the bottom, the plot above it.
  const std::string line = core::LinkLine(view.link60);
  const Size lineSize = painter_.MeasureText(kLine, line);
  const float lineY = std::round(r.y1 - lineSize.h);
  const float plotBottom = lineY - frame.Pixels(8);
  const Rect plot{r.x0, r.y0, r.x1, plotBottom};
  frame.ops->AddRectFilled(v2(plot.x0, plot.y0), v2(plot.x1, plot.y1),
                           live ? panelColor : faded(panelColor), frame.Pixels(12));
  painter_.DrawText(frame, kLine, std::round((r.x0 + r.x1 - lineSize.w) / 2), lineY,
                    live ? textColor : mutedTextColor, line);

  // The axis: its top scaled to the largest latency in view, a line at the top and one
  // half-way, each with its figure.
  int32_t maxMs = 0;
  for (const auto& s : samples) maxMs = std::max(maxMs, s.LatencyMs());
  const int32_t topMs = AxisTopMs(maxMs);
  const float in = frame.Pixels(10);
  const Size axisText = painter_.MeasureText(kAxis, "0");
  const float gx0 = plot.x0 + in, gx1 = plot.x1 - in;
  const float gy0 = plot.y0 + in + axisText.h, gy1 = plot.y1 - in;
  if (gx1 - gx0 < 10 || gy1 - gy0 < 10) return;
  for (int k : {2, 1}) {
    const float y = std::round(gy1 - (gy1 - gy0) * static_cast<float>(k) / 2);
    frame.ops->AddLine(v2(gx0, y), v2(gx1, y), dividerColor);
    const std::string ms = fmt::format("{} ms", static_cast<int64_t>(topMs) * k / 2);
    painter_.DrawText(frame, kAxis, gx0, y - axisText.h - frame.Pixels(1), label, ms);
  }
  frame.ops->AddLine(v2(gx0, gy1), v2(gx1, gy1), dividerColor);

  // One point a second, the newest at the right edge; a gap breaks the line.
  const int slots = core::LinkQuality::kSeconds;
  const float step = (gx1 - gx0) / static_cast<float>(slots - 1);
  const int first = slots - static_cast<int>(samples.size());
  auto xAt = [&](size_t i) { return gx0 + step * static_cast<float>(first + static_cast<int>(i)); };
  auto yAt = [&](int32_t ms) {
    const float f = std::clamp(static_cast<float>(ms) / static_cast<float>(topMs), 0.0f, 1.0f);
    return gy1 - (gy1 - gy0) * f;
  };
  std::vector<ImVec2> run;
  run.reserve(samples.size());
  const float thickness = std::max(1.0f, frame.Pixels(1.5f));
  auto flush = [&] {
    if (run.size() == 1) {
      frame.ops->AddCircleFilled(run[0], thickness, ink);
    } else if (run.size() > 1) {
      frame.ops->AddPolyline(run.data(), static_cast<int>(run.size()), ink, ImDrawFlags_None,
                             thickness);
    }
    run.clear();
  };
  for (size_t i = 0; i < samples.size(); ++i) {
    const int32_t ms = samples[i].LatencyMs();
    if (ms < 0) {
      flush();
      continue;
    }
    run.push_back(v2(xAt(i), yAt(ms)));
  }
  flush();

  // Loss marks: a tick up from the axis line for each second that lost datagrams on the
  // way in, taller the larger the share; red when FEC left some missing.
  const float tickMax = frame.Pixels(14);
  const float tickW = std::max(1.0f, std::min(step, frame.Pixels(2)));
  for (size_t i = 0; i < samples.size(); ++i) {
    const core::LinkSample& s = samples[i];
    if (!s.up || s.lost == 0) continue;
    const double share = static_cast<double>(s.lost) / static_cast<double>(s.lost + s.dataIn);
    const float h =
        std::max(frame.Pixels(3), tickMax * static_cast<float>(std::min(1.0, share * 10)));
    const uint32_t c = s.lost > s.rebuilt ? closeIconColor : connectingColor;
    const float x = xAt(i);
    frame.ops->AddRectFilled(v2(x - tickW / 2, gy1 - h), v2(x + tickW / 2, gy1),
                             live ? c : faded(c));
  }

  // The line as drawn, for the log (and the tests that read it): on change, at most
  // every few seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (line != lastLine_ && (lastLogged_ == 0 || now - lastLogged_ >= kLogEveryNanos)) {
    log::Debugf("[APP-UI] Link: {} (jitter {:.0f} ms over {} s)", line, view.link60.jitterMs,
                view.link60.seconds);
    lastLine_ = line;
    lastLogged_ = now;
  }
}

}  // namespace veyra::app
