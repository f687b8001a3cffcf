#include "client/application/tray/tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "shared/base/endian.h"
#include "shared/base/thread.h"
#include "shared/log/log.h"

namespace veyra::app::tray {
namespace {

// How long OpenSysTray waits for the tray to come up before the window opens anyway.
constexpr auto kSettleWait = std::chrono::seconds(5);

struct IcoEntry {
  int width = 0;
  int height = 0;
  int bpp = 0;
  std::span<const uint8_t> bytes;
};

// The directory of an .ico file; entries whose bytes lie outside the file are dropped.
std::vector<IcoEntry> icoEntries(std::span<const uint8_t> ico) {
  std::vector<IcoEntry> out;
  if (ico.size() < 6 || LoadLE16(&ico[0]) != 0 || LoadLE16(&ico[2]) != 1) return out;
  const size_t count = LoadLE16(&ico[4]);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + 16 * i;
    if (at + 16 > ico.size()) break;
    const uint8_t* e = &ico[at];
    const uint64_t size = LoadLE32(e + 8);
    const uint64_t offset = LoadLE32(e + 12);
    if (size == 0 || offset + size > ico.size()) continue;
    IcoEntry entry;
    entry.width = e[0] == 0 ? 256 : e[0];
    entry.height = e[1] == 0 ? 256 : e[1];
    entry.bpp = LoadLE16(e + 6);
    entry.bytes = ico.subspan(offset, size);
    out.push_back(entry);
  }
  return out;
}

bool isPng(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

}  // namespace

std::vector<Pixmap> IcoPixmaps(std::span<const uint8_t> ico) {
  std::vector<Pixmap> out;
  for (const IcoEntry& e : icoEntries(ico)) {
    if (isPng(e.bytes) || e.bytes.size() < 40) continue;
    const uint8_t* h = e.bytes.data();
    const uint32_t headerSize = LoadLE32(h);
    const auto w = static_cast<int32_t>(LoadLE32(h + 4));
    const auto h2 = static_cast<int32_t>(LoadLE32(h + 8));  // colour and mask rows together
    const uint16_t bits = LoadLE16(h + 14);
    const uint32_t compression = LoadLE32(h + 16);
    if (headerSize < 40 || bits != 32 || compression != 0 || w <= 0 || w > 1024 || h2 <= 0 ||
        h2 > 2048) {
      continue;
    }
    const int height = h2 / 2;
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    if (headerSize + rowBytes * static_cast<size_t>(height) > e.bytes.size()) continue;
    Pixmap p;
    p.width = w;
    p.height = height;
    p.argb.resize(rowBytes * static_cast<size_t>(height));
    // Rows are stored bottom-up as B, G, R, A.
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = h + headerSize + rowBytes * static_cast<size_t>(height - 1 - y);
      uint8_t* dst = &p.argb[rowBytes * static_cast<size_t>(y)];
      for (int x = 0; x < w; ++x) {
        dst[4 * x + 0] = src[4 * x + 3];
        dst[4 * x + 1] = src[4 * x + 2];
        dst[4 * x + 2] = src[4 * x + 1];
        dst[4 * x + 3] = src[4 * x + 0];
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

IcoImage BestIcoImage(std::span<const uint8_t> ico, int size) {
  IcoImage best;
  for (const IcoEntry& e : icoEntries(ico)) {
    // The smallest at least as large as wanted, else the largest; deeper colour first.
    const bool fits = e.width >= size;
    const bool bestFits = best.width >= size;
    bool better = false;
    if (best.bytes.empty()) {
      better = true;
    } else if (fits != bestFits) {
      better = fits;
    } else if (e.width != best.width) {
      better = fits ? e.width < best.width : e.width > best.width;
    }
    if (better) best = IcoImage{e.bytes, e.width, e.height};
  }
  return best;
}

std::string StatusTooltip(TooltipState state, int attempt, int32_t latencyMs) {
  switch (state) {
    case TooltipState::kConnecting:
      return "VeyraConnect - connecting";
    case TooltipState::kConnected:
      if (latencyMs < 0) return "VeyraConnect - connected";
      return fmt::format("VeyraConnect - connected, {} ms", latencyMs);
    case TooltipState::kReconnecting:
      return fmt::format("VeyraConnect - reconnecting (attempt {})", std::max(attempt, 1));
    case TooltipState::kDisconnected:
      break;
  }
  return "VeyraConnect - disconnected";
}

SysTray::SysTray(TrayActions actions, std::shared_ptr<std::atomic<bool>> isSystrayOpen,
                 std::vector<uint8_t> icon, FacilityFactory factory)
    : actions_(std::move(actions)),
      isSystrayOpen_(std::move(isSystrayOpen)),
      icon_(std::move(icon)),
      factory_(std::move(factory)) {}

SysTray::~SysTray() {
  if (facility_) facility_->Quit();
  if (thread_.joinable()) thread_.join();
}

void SysTray::OpenSysTray() {
  if (isSystrayOpen_->load()) return;
  log::Infof("[SYSTRAY] Opening systray.");
  if (thread_.joinable()) thread_.join();  // an earlier tray has ended
  {
    std::lock_guard lock(statusMu_);
    facility_ = factory_();
    ready_ = false;
    shown_.clear();
  }
  settled_ = std::make_shared<Signal>();
  isSystrayOpen_->store(true);
  thread_ = std::thread([this, facility = facility_.get(), settled = settled_] {
    SetThreadName("tray");
    const Status st = facility->Run(
        [this, settled] {
          onTrayReady();
          settled->Close();
        },
        [this] {
          log::Debugf("[SYSTRAY] Systray event loop finished.");
          isSystrayOpen_->store(false);
        });
    if (!st) {
      log::Infof("[SYSTRAY] No tray on this desktop ({}); closing the window ends the program.",
                 st.error());
    }
    // Settled only after the line above: the window's start may end the process at once.
    settled->Close();
  });
  // Whether there is a tray decides what closing the window does: know it before the
  // window opens. A tray that takes longer is still used once it is up.
  SelectUntil({settled_.get()}, Clock::now() + kSettleWait);
}

void SysTray::closeSystray() {
  if (!isSystrayOpen_->load()) return;
  log::Infof("[SYSTRAY] Closing systray.");
  facility_->Quit();
  isSystrayOpen_->store(false);
}

void SysTray::SetStatusTooltip(const std::string& text) {
  std::lock_guard lock(statusMu_);
  status_ = text;
  if (!ready_ || !facility_ || shown_ == text) return;
  shown_ = text;
  // The facility only stores the text and wakes its loop: no lock of ours is needed there.
  facility_->SetTooltip(text);
}

void SysTray::onTrayReady() {
  log::Debugf("[SYSTRAY] Tray is ready. Setting icon and menu items.");
  Facility& f = *facility_;
  f.SetIcon(icon_);
  {
    // The session may have said where it stands before the tray was up.
    std::lock_guard lock(statusMu_);
    shown_ = status_.empty() ? std::string(kTooltip) : status_;
    f.SetTooltip(shown_);
    ready_ = true;
  }
  f.SetLeftClick([this] {
    log::Debugf("[SYSTRAY] Tray icon clicked.");
    if (actions_.openWindow) actions_.openWindow();
  });
  f.AddMenuItem("Open App", "Open the application", [this] {
    log::Debugf("[SYSTRAY] 'Open App' menu item clicked.");
    if (actions_.openWindow) actions_.openWindow();
  });
  f.AddMenuItem("Disconnect", "Disconnect from Connect", [this] {
    log::Debugf("[SYSTRAY] 'Disconnect' menu item clicked.");
    if (actions_.disconnect) actions_.disconnect();
  });
  f.AddSeparator();
  f.AddMenuItem("Exit", "Quit the application", [this] {
    log::Infof("[SYSTRAY] 'Exit' menu item clicked. Closing application.");
    if (actions_.close) actions_.close();
  });
  log::Debugf("[SYSTRAY] Menu items created.");
}

}  // namespace veyra::app::tray
