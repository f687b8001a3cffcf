// The real program on a private X display, driven as a user would drive it: pointer
// moves and clicks through xdotool, the clipboard read with xclip, the screen captured
// with ImageMagick and checked pixel by pixel. Screenshots stay in the build folder
// (tests/gui/shots) for review.
//
// The whole test runs in a network namespace of its own (tests/gui/in-netns): the client
// brings up its real adapter and routes there, against the reference server on the
// namespace's loopback.
//
// Window coordinates below are the window's own pixels at 100 % scale (the display has
// no scaling): the layout's fixed sizes put the divider at x = 315, the statistics card
// at x 40..295 from y = 252, the connect button at 113..223 x 73..183 and the header's
// buttons at the top right.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/ip.h"
#include "tests/tools/lossy_relay/lossy_relay.h"

extern char** environ;

namespace veyra::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kPatience = 60s;  // a loaded 2-core machine with a software renderer

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds within = kPatience) {
  const auto until = Clock::now() + within;
  do {
    if (pred()) return true;
    std::this_thread::sleep_for(150ms);
  } while (Clock::now() < until);
  return pred();
}

std::vector<char> readFile(const fs::path& p) {
  std::vector<char> out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  std::array<char, 65536> buf;
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
    out.insert(out.end(), buf.data(), buf.data() + n);
  std::fclose(f);
  return out;
}

struct RGB {
  int r = 0, g = 0, b = 0;
  bool Near(RGB o, int tol = 3) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
};
std::ostream& operator<<(std::ostream& os, RGB c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

constexpr RGB kBackground{0x1D, 0x1E, 0x20}, kPanel{0x2C, 0x2E, 0x33}, kDivider{0x3C, 0x3F, 0x44},
    kText{0xD2, 0xD6, 0xDC}, kMuted{0x94, 0x9C, 0xA5}, kConnected{0x55, 0xBC, 0x59},
    kConnecting{0xF2, 0xB5, 0x30};

// A capture of the whole screen, addressed in the window's coordinates.
class Shot {
 public:
  static std::optional<Shot> Take(const fs::path& png, int originX, int originY) {
    const fs::path raw = fs::path(png).replace_extension(".rgb");
    if (!sh("import -window root '" + png.string() + "'")) return std::nullopt;
    if (!sh("convert '" + png.string() + "' -depth 8 'rgb:" + raw.string() + "'")) {
      return std::nullopt;
    }
    auto dims = sh("identify -format '%w %h' '" + png.string() + "'");
    if (!dims) return std::nullopt;
    Shot s;
    std::istringstream(*dims) >> s.w_ >> s.h_;
    s.px_ = readFile(raw);
    fs::remove(raw);
    if (s.w_ <= 0 || s.px_.size() != static_cast<size_t>(s.w_) * s.h_ * 3) return std::nullopt;
    s.ox_ = originX;
    s.oy_ = originY;
    return s;
  }
  RGB At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y + oy_) * w_ + (x + ox_)) * 3;
    return {static_cast<uint8_t>(px_[i]), static_cast<uint8_t>(px_[i + 1]),
            static_cast<uint8_t>(px_[i + 2])};
  }
  // Pixels within a window rectangle that satisfy pred.
  int Count(int x0, int y0, int x1, int y1, const std::function<bool(RGB)>& pred) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += pred(At(x, y)) ? 1 : 0;
    }
    return n;
  }
  // Bounding box of the pixels (in a rectangle) that differ from the background colour
  // given: {x0, y0, x1, y1}, or all zero when there is no ink.
  std::array<int, 4> Ink(int x0, int y0, int x1, int y1, RGB bg) const {
    std::array<int, 4> box{x1, y1, x0, y0};
    bool any = false;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (At(x, y).Near(bg, 24)) continue;
        any = true;
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1),
               std::max(box[3], y + 1)};
      }
    }
    return any ? box : std::array<int, 4>{};
  }

 private:
  int w_ = 0, h_ = 0, ox_ = 0, oy_ = 0;
  std::vector<char> px_;
};

// A program under test (the client, or the reference server), with its standard output
// in a file.
class Program {
 public:
  Program(const std::string& exe, const std::vector<std::string>& args, const fs::path& log)
      : log_(log) {
    std::vector<std::string> a{exe};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, a[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    started_ = Clock::now();
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  Clock::time_point StartTime() const { return started_; }
  std::string Log() const {
    const std::vector<char> b = readFile(log_);
    return std::string(b.begin(), b.end());
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text) const {
    return waitFor([&] { return LogHas(text); });
  }
  // The exit code once the process ended within the time; nullopt if it goes on.
  std::optional<int> WaitExit(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point started_;
};

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  static fs::path Shots() {
    fs::path p = VEYRA_GUI_SHOTS;
    fs::create_directories(p);
    return p;
  }
  std::string Name() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Starts the program and waits for its window.
  void Start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--voice-server", "198.51.100.7", "--host-credit", "host.example"});
    // No version service to ask (a closed port), a single-instance port of its own.
    args.insert(args.end(),
                {"--version-url", "http://127.0.0.1:1/version", "--singleton-port", "0"});
    program_.emplace(VEYRA_CLIENT_EXE, args, Shots() / (Name() + ".log"));
    ASSERT_TRUE(program_->Started());
    ASSERT_TRUE(waitFor([&] {
      auto id = sh("xdotool search --name '^Veyra Connect - Client$'");
      if (!id || id->empty()) return false;
      window_ = std::stoul(*id);
      return true;
    })) << "no window; log:\n"
        << program_->Log();
    ASSERT_TRUE(program_->WaitLog("[APP] Starting event loop."));
  }

  Geometry Geo() const {
    Geometry g;
    auto out = sh("xdotool getwindowgeometry --shell " + std::to_string(window_));
    if (!out) return g;
    std::smatch m;
    const std::string s = *out;
    auto num = [&](const char* key) {
      std::regex re(std::string(key) + "=(-?[0-9]+)");
      return std::regex_search(s, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = num("X");
    g.y = num("Y");
    g.w = num("WIDTH");
    g.h = num("HEIGHT");
    return g;
  }

  // A screenshot named after the test and step, in the window's coordinates.
  Shot Capture(const std::string& step) {
    const Geometry g = Geo();
    auto s = Shot::Take(Shots() / (Name() + "-" + step + ".png"), g.x, g.y);
    EXPECT_TRUE(s.has_value()) << "screenshot failed";
    return s.value_or(Shot{});
  }
  // Waits until a fresh screenshot satisfies pred; returns the last one.
  Shot CaptureUntil(const std::string& step, const std::function<bool(const Shot&)>& pred) {
    std::optional<Shot> last;
    waitFor([&] {
      last = Capture(step);
      return pred(*last);
    });
    return *last;
  }

  void Pointer(int x, int y) {
    const Geometry g = Geo();
    sh("xdotool mousemove " + std::to_string(g.x + x) + " " + std::to_string(g.y + y));
  }
  void Click(int x, int y) {
    Pointer(x, y);
    std::this_thread::sleep_for(150ms);
    sh("xdotool click 1");
  }
  std::string Clipboard() const { return sh("xclip -o -selection clipboard").value_or(""); }
  std::optional<std::string> FindBox(const std::string& title) const {
    auto id = sh(std::string(VEYRA_X11_BOX_TOOL) + " find '" + title + "' 60000");
    if (!id || id->empty()) return std::nullopt;
    return id->substr(0, id->find('\n'));
  }
  void CloseBox(const std::string& id) const {
    sh(std::string(VEYRA_X11_BOX_TOOL) + " close " + id);
  }

  std::optional<Program> program_;
  unsigned long window_ = 0;
};

// Pixels of one of the three button pictures: green, amber or red dominate.
bool greenish(RGB c) { return c.g > c.r + 40 && c.g > c.b + 40; }
bool amberish(RGB c) { return c.r > 150 && c.g > 100 && c.b < 90 && c.r > c.g; }
bool reddish(RGB c) { return c.r > c.g + 60 && c.r > c.b + 60; }

constexpr int kButtonX0 = 113, kButtonY0 = 73, kButtonSide = 110;
constexpr int kStatusY0 = 195, kStatusY1 = 215;

TEST_F(WindowTest, OpensCentredFixedAndFramelessShowingTheIdleState) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Geometry g = Geo();
  EXPECT_EQ(g.w, 1024);
  EXPECT_EQ(g.h, 650);
  // Centred on the 1280 x 800 display.
  EXPECT_EQ(g.x, (1280 - 1024) / 2);
  EXPECT_EQ(g.y, (800 - 650) / 2);

  const Shot s = CaptureUntil("start", [](const Shot& shot) {
    return shot.At(5, 300).Near(kBackground) && shot.At(45, 300).Near(kPanel);
  });
  // Background, statistics card and the one-pixel divider.
  EXPECT_TRUE(s.At(5, 300).Near(kBackground)) << s.At(5, 300);
  EXPECT_TRUE(s.At(600, 100).Near(kBackground)) << s.At(600, 100);
  EXPECT_TRUE(s.At(45, 300).Near(kPanel)) << s.At(45, 300);
  EXPECT_TRUE(s.At(290, 360).Near(kPanel)) << s.At(290, 360);
  EXPECT_TRUE(s.At(315, 300).Near(kDivider)) << s.At(315, 300);
  EXPECT_TRUE(s.At(314, 300).Near(kBackground)) << s.At(314, 300);
  EXPECT_TRUE(s.At(316, 300).Near(kBackground)) << s.At(316, 300);
  EXPECT_TRUE(s.At(315, 600).Near(kDivider)) << s.At(315, 600);
  // The card's corners are rounded: its very corner shows the background.
  EXPECT_TRUE(s.At(40, 252).Near(kBackground)) << s.At(40, 252);

  // The connect picture (green) and "DISCONNECTED" in the muted colour.
  const int area = kButtonSide * kButtonSide;
  const int green =
      s.Count(kButtonX0, kButtonY0, kButtonX0 + kButtonSide, kButtonY0 + kButtonSide, greenish);
  EXPECT_GT(green, area / 5) << "connect picture not shown";
  EXPECT_GT(s.Count(60, kStatusY0, 280, kStatusY1, [](RGB c) { return c.Near(kMuted, 6); }), 10);
  EXPECT_EQ(s.Count(60, kStatusY0, 280, kStatusY1, [](RGB c) { return c.Near(kConnected, 20); }),
            0);
  EXPECT_EQ(s.Count(60, kStatusY0, 280, kStatusY1, [](RGB c) { return c.Near(kConnecting, 20); }),
            0);

  // PING "--": a flat mark at the card's right edge; the counters "0 B": short.
  const auto ping = s.Ink(200, 284, 281, 302, kPanel);
  EXPECT_GT(ping[2], ping[0]) << "no ping text";
  EXPECT_LE(ping[3] - ping[1], 3) << "ping is not \"--\"";
  EXPECT_GE(ping[2], 276);
  const auto down = s.Ink(70, 318, 140, 345, kPanel);
  EXPECT_GT(down[2] - down[0], 0);
  EXPECT_LT(down[2] - down[0], 30) << "receive counter wider than \"0 B\"";

  // The button's glow is round: it thins out evenly to the background on every side, with
  // no step where the picture ends (the picture is 116 pixels, the button's area 110).
  auto glowRuns = [&](const char* side, int x0, int y0, int dx, int dy, int n) {
    SCOPED_TRACE(side);
    EXPECT_GT(s.At(x0, y0).g, kBackground.g + 40) << "no glow at its start " << s.At(x0, y0);
    for (int i = 0; i < n; ++i) {
      const RGB a = s.At(x0 + i * dx, y0 + i * dy), b = s.At(x0 + (i + 1) * dx, y0 + (i + 1) * dy);
      EXPECT_LE(std::abs(a.g - b.g), 12) << "a step at " << i << ": " << a << " -> " << b;
    }
    const RGB end = s.At(x0 + n * dx, y0 + n * dy);
    EXPECT_TRUE(end.Near(kBackground)) << "the glow does not end in the background: " << end;
  };
  glowRuns("right", 209, 128, 1, 0, 26);
  glowRuns("left", 126, 128, -1, 0, 26);
  glowRuns("bottom", 168, 169, 0, 1, 22);
  glowRuns("top", 168, 87, 0, -1, 17);

  // The traffic row: each arrow stands on the baseline of its figure.
  for (const auto& [arrowX0, arrowX1, figureX1] :
       {std::array<int, 3>{50, 70, 110}, std::array<int, 3>{225, 256, 290}}) {
    SCOPED_TRACE(arrowX0);
    const auto arrow = s.Ink(arrowX0, 312, arrowX1, 352, kPanel);
    const auto figure = s.Ink(arrowX1, 312, figureX1, 352, kPanel);
    ASSERT_GT(arrow[2], arrow[0]) << "no arrow";
    ASSERT_GT(figure[2], figure[0]) << "no figure";
    EXPECT_LE(std::abs(arrow[3] - figure[3]), 1)
        << "arrow ends at y " << arrow[3] << ", figure at y " << figure[3];
  }
}

// Without an OpenGL 3 context (Mesa limited to 2.1, as old drivers and some remote sessions
// are) the window cannot be made: the fatal box says so, and the program ends with -2.
TEST_F(WindowTest, WithoutOpenGl3TheFatalBoxSaysSoAndTheProgramEndsWithMinusTwo) {
  ::setenv("MESA_GL_VERSION_OVERRIDE", "2.1", 1);
  ::setenv("MESA_GLSL_VERSION_OVERRIDE", "120", 1);
  program_.emplace(VEYRA_CLIENT_EXE,
                   std::vector<std::string>{"--version-url", "http://127.0.0.1:1/version",
                                            "--singleton-port", "0"},
                   Shots() / (Name() + ".log"));
  ::unsetenv("MESA_GL_VERSION_OVERRIDE");
  ::unsetenv("MESA_GLSL_VERSION_OVERRIDE");
  ASSERT_TRUE(program_->Started());
  const auto box = FindBox("A fatal error occurred - please report");
  ASSERT_TRUE(box.has_value()) << program_->Log();
  EXPECT_FALSE(program_->WaitExit(0ms).has_value()) << "ended with the box open";
  EXPECT_TRUE(program_->LogHas("[FATAL]")) << program_->Log();
  EXPECT_TRUE(program_->LogHas("no OpenGL 3 context")) << program_->Log();
  CloseBox(*box);
  const auto code = program_->WaitExit(kPatience);
  ASSERT_TRUE(code.has_value()) << program_->Log();
  EXPECT_EQ(*code, 254);  // -2
}

TEST_F(WindowTest, ClickingTheAddressCopiesItAndConfirmsInABox) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Click(272, 274);
  ASSERT_TRUE(program_->WaitLog("[APP-UI] Copying 'N/A' to clipboard.")) << program_->Log();
  EXPECT_TRUE(waitFor([&] { return Clipboard() == "N/A"; })) << "clipboard: " << Clipboard();
  // The information box opens while the window stays open and responsive.
  const auto box = FindBox("Information");
  ASSERT_TRUE(box.has_value()) << program_->Log();
  EXPECT_TRUE(program_->LogHas("Copied to clipboard: N/A"));
  CloseBox(*box);

  // The voice server label copies the address alone, without "TeamSpeak: ".
  Click(167, 587);
  ASSERT_TRUE(program_->WaitLog("[APP-UI] Copying '198.51.100.7:9988' to clipboard."))
      << program_->Log();
  EXPECT_TRUE(waitFor([&] { return Clipboard() == "198.51.100.7:9988"; })) << Clipboard();
  if (const auto b = FindBox("Information")) CloseBox(*b);
  EXPECT_FALSE(program_->WaitExit(0ms).has_value()) << "the program ended";
}

TEST_F(WindowTest, HoveringALabelUnderlinesItInTheTextColour) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto bright = [](const Shot& s) {
    return s.Count(60, 578, 280, 598, [](RGB c) { return c.Near(kText, 6); });
  };
  Pointer(600, 400);
  const Shot before =
      CaptureUntil("idle", [&](const Shot& s) { return s.At(45, 300).Near(kPanel); });
  EXPECT_EQ(bright(before), 0);
  Pointer(167, 587);
  const Shot hover = CaptureUntil("hover", [&](const Shot& s) { return bright(s) > 40; });
  EXPECT_GT(bright(hover), 40) << "the label did not change colour";
}

TEST_F(WindowTest, DraggingAFreeAreaMovesTheWindowButTheButtonDoesNot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Geometry g0 = Geo();
  // A press on the connect button, moved away and released: no drag (and no click).
  Pointer(168, 128);
  sh("xdotool mousedown 1");
  std::this_thread::sleep_for(200ms);
  sh("xdotool mousemove_relative -- 60 40");
  std::this_thread::sleep_for(200ms);
  sh("xdotool mouseup 1");
  std::this_thread::sleep_for(1s);
  const Geometry g1 = Geo();
  EXPECT_EQ(g1.x, g0.x);
  EXPECT_EQ(g1.y, g0.y);
  EXPECT_FALSE(program_->LogHas("button clicked"));

  // A drag on the statistics area moves the window by the drag's offset.
  Pointer(600, 150);
  sh("xdotool mousedown 1");
  std::this_thread::sleep_for(200ms);
  sh("xdotool mousemove_relative -- 40 30");
  EXPECT_TRUE(waitFor([&] {
    const Geometry g = Geo();
    return g.x == g0.x + 40 && g.y == g0.y + 30;
  })) << "window at "
      << Geo().x << "," << Geo().y;
  sh("xdotool mouseup 1");
  // A release ends the drag: moving on does not move the window.
  std::this_thread::sleep_for(300ms);
  sh("xdotool mousemove_relative -- 25 25");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Geo().x, g0.x + 40);
  EXPECT_EQ(Geo().y, g0.y + 30);
}

TEST_F(WindowTest, MinimiseLogsAndTheCloseButtonEndsTheProgramWithZero) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Click(966, 26);
  EXPECT_TRUE(program_->WaitLog("[APP-UI] Minimize button clicked.")) << program_->Log();
  // Without a window manager the window stays where it is; bring the pointer back.
  Click(994, 26);
  const auto code = program_->WaitExit(kPatience);
  ASSERT_TRUE(code.has_value()) << "still running; log:\n" << program_->Log();
  EXPECT_EQ(*code, 0);
  const std::string log = program_->Log();
  const std::vector<std::string> order = {"[APP-UI] Close button clicked.",
                                          "[APP] Window destroy event received.",
                                          "[APP] No systray open, closing application.",
                                          "[APP] Close called. Shutting down all components."};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
}

// Pixels of the status text in one colour.
int statusInk(const Shot& s, RGB color) {
  return s.Count(60, kStatusY0, 280, kStatusY1, [&](RGB c) { return c.Near(color, 20); });
}
// Pixels of the connect button's picture of one kind.
int buttonInk(const Shot& s, bool (*kind)(RGB)) {
  return s.Count(kButtonX0, kButtonY0, kButtonX0 + kButtonSide, kButtonY0 + kButtonSide, kind);
}
constexpr int kButtonArea = kButtonSide * kButtonSide;
// The state the panel shows: picture and status text agree.
bool showsDisconnected(const Shot& s) {
  return buttonInk(s, greenish) > kButtonArea / 5 && statusInk(s, kMuted) > 10 &&
         statusInk(s, kConnected) == 0 && statusInk(s, kConnecting) == 0;
}
bool showsConnecting(const Shot& s) {
  return buttonInk(s, amberish) > kButtonArea / 5 && statusInk(s, kConnecting) > 10;
}
bool showsConnected(const Shot& s) {
  return buttonInk(s, reddish) > kButtonArea / 5 && statusInk(s, kConnected) > 10 &&
         statusInk(s, kConnecting) == 0;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tunnel service's port in this test's own namespace (nothing else listens there).
constexpr const char* kServerEndpoint = "127.0.0.1:7000";

TEST_F(WindowTest, ConnectShowsTheAssignedAddressAndTheLivePingThenDisconnects) {
  Program server(VEYRA_SERVER_EXE, {"--listen", kServerEndpoint, "--no-tun", "--version-port", "0"},
                 Shots() / (Name() + "-server.log"));
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitLog("[SERVER] Listening on")) << server.Log();
  ASSERT_NO_FATAL_FAILURE(Start({"--server", kServerEndpoint}));

  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[CONNECTOR] Connection process completed successfully."))
      << program_->Log();
  EXPECT_TRUE(program_->LogHas("[APP-UI] Connect button clicked."));
  // The pointer rests where it clicked: no input, so only the session's own frame request
  // can show the new state. It does so at once, before the first ping (after 5 s) could
  // bring a frame: the shot that shows CONNECTED still shows the ping as "--".
  const Shot on = CaptureUntil("connected", showsConnected);
  ASSERT_TRUE(showsConnected(on)) << "button or status do not show CONNECTED";
  const auto noPingYet = on.Ink(200, 284, 281, 302, kPanel);
  EXPECT_LE(noPingYet[3] - noPingYet[1], 3) << "CONNECTED was drawn only with the first ping";
  Pointer(600, 400);

  // The IP value is the address the server assigned; a click copies exactly that text.
  Click(272, 274);
  static const std::regex copied(R"(\[APP-UI\] Copying '(10\.8\.0\.[0-9]+)' to clipboard\.)");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(waitFor([&] {
    log = program_->Log();
    return std::regex_search(log, m, copied);
  })) << log;
  const std::string ip = m[1];
  EXPECT_TRUE(waitFor([&] { return Clipboard() == ip; })) << "clipboard: " << Clipboard();
  const auto box = FindBox("Information");
  ASSERT_TRUE(box.has_value()) << program_->Log();
  CloseBox(*box);
  EXPECT_TRUE(program_->LogHas("Copied to clipboard: " + ip));

  // The monitor's first ping (after 5 s) replaces "--" with a measured time: the session's
  // update callback asks for that frame, with the pointer resting outside the window's
  // elements.
  Pointer(600, 400);
  const Shot pinged = CaptureUntil("ping", [](const Shot& s) {
    const auto ink = s.Ink(200, 284, 281, 302, kPanel);
    return ink[3] - ink[1] > 3;
  });
  const auto ping = pinged.Ink(200, 284, 281, 302, kPanel);
  EXPECT_GT(ping[3] - ping[1], 3) << "ping still \"--\"";

  // A click while connected disconnects; the card keeps the last address.
  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[CONNECTOR] Disconnection process completed.")) << program_->Log();
  EXPECT_TRUE(program_->LogHas("[APP-UI] Disconnect button clicked."));
  Pointer(600, 400);
  EXPECT_TRUE(showsDisconnected(CaptureUntil("disconnected", showsDisconnected)));
  Click(272, 274);
  EXPECT_TRUE(waitFor([&] {
    return countOf(program_->Log(), "[APP-UI] Copying '" + ip + "' to clipboard.") == 2;
  })) << program_->Log();
  if (const auto b = FindBox("Information")) CloseBox(*b);
  EXPECT_TRUE(server.WaitLog("[SERVER] Session")) << server.Log();
}

// CPU seconds the process has used so far (user + system), from /proc.
double cpuSeconds(pid_t pid) {
  const std::vector<char> raw = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(raw.begin(), raw.end());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. after the name: state is 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The graph's area in the sidebar, between the statistics card and the footer, without
// the figures line at its bottom.
constexpr int kGraphX0 = 40, kGraphX1 = 295, kGraphY0 = 380, kGraphY1 = 540;

TEST_F(WindowTest, ThroughALossyLinkTheGraphShowsLatencyAndLossThenGreysOut) {
  Program server(VEYRA_SERVER_EXE, {"--listen", kServerEndpoint, "--no-tun", "--version-port", "0"},
                 Shots() / (Name() + "-server.log"));
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitLog("[SERVER] Listening on")) << server.Log();
  // 5 % of the datagrams lost each way, 15 ms each way.
  constexpr const char* kRelayEndpoint = "127.0.0.1:7100";
  Program relay(VEYRA_RELAY_EXE,
                {"--listen", kRelayEndpoint, "--upstream", kServerEndpoint, "--loss", "0.05",
                 "--delay-ms", "15", "--seed", "20"},
                Shots() / (Name() + "-relay.log"));
  ASSERT_TRUE(relay.Started());
  ASSERT_TRUE(relay.WaitLog("RELAY ")) << relay.Log();
  ASSERT_NO_FATAL_FAILURE(Start({"--server", kRelayEndpoint}));

  // Before the first session the area is empty (once the first frame is on screen).
  Pointer(600, 400);
  const Shot idle = CaptureUntil("idle", [](const Shot& s) {
    return s.At(5, 300).Near(kBackground) && s.At(45, 300).Near(kPanel);
  });
  EXPECT_EQ(idle.Ink(kGraphX0, kGraphY0, kGraphX1, kGraphY1, kBackground), (std::array<int, 4>{}));

  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[CONNECTOR] Connection process completed successfully."))
      << program_->Log();
  Pointer(600, 400);
  // Traffic both ways: the --no-tun server sends packets for an address nobody holds back
  // to their sender. 50 a second for 12 s.
  sh("ping -q -n -i 0.02 -c 600 -W 1 10.8.0.77");

  // The figures line as the window drew it (it logs the line when it changes).
  static const std::regex figures(
      R"(\[APP-UI\] Link: loss ([0-9]+\.[0-9])% - repaired ([0-9]+) - resent ([0-9]+))");
  double loss = 0;
  long repaired = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::string log = program_->Log();
    std::smatch m;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), figures);
         it != std::sregex_iterator(); ++it) {
      m = *it;
    }
    if (m.empty()) return false;
    loss = std::stod(m[1]);
    repaired = std::stol(m[2]);
    return repaired > 0;
  })) << program_->Log();
  // The relay drops 5 % of what the server sends: the model sees about that much.
  EXPECT_GT(loss, 2.0);
  EXPECT_LT(loss, 10.0);

  // A latency line in the connected colour, and the figures line under the plot.
  const Shot live = CaptureUntil("graph", [](const Shot& s) {
    return s.Count(kGraphX0, kGraphY0, kGraphX1, kGraphY1,
                   [](RGB c) { return c.Near(kConnected, 40); }) > 40;
  });
  EXPECT_GT(live.Count(kGraphX0, kGraphY0, kGraphX1, kGraphY1,
                       [](RGB c) { return c.Near(kConnected, 40); }),
            40);
  const auto lineInk = live.Ink(kGraphX0, kGraphY1, kGraphX1, 562, kBackground);
  EXPECT_GT(lineInk[3] - lineInk[1], 4) << "no figures line under the graph";

  // The window draws about once a second while connected: little CPU.
  const double cpu0 = cpuSeconds(program_->Pid());
  std::this_thread::sleep_for(10s);
  const double cpu = (cpuSeconds(program_->Pid()) - cpu0) / 10.0 * 100.0;
  std::printf("window CPU while connected: %.2f%% (one frame a second, software renderer)\n", cpu);

  // Disconnected: the last session's graph stays, greyed: no connected colour left.
  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[CONNECTOR] Disconnection process completed.")) << program_->Log();
  Pointer(600, 400);
  const Shot grey = CaptureUntil("greyed", [](const Shot& s) {
    return s.Count(kGraphX0, kGraphY0, kGraphX1, kGraphY1,
                   [](RGB c) { return c.Near(kConnected, 40); }) == 0;
  });
  EXPECT_EQ(grey.Count(kGraphX0, kGraphY0, kGraphX1, kGraphY1,
                       [](RGB c) { return c.Near(kConnected, 40); }),
            0);
  const auto greyInk = grey.Ink(kGraphX0, kGraphY0, kGraphX1, kGraphY1, kBackground);
  EXPECT_GT(greyInk[2] - greyInk[0], 100) << "the last session's graph is gone";
}

TEST_F(WindowTest, ASilentServerShowsConnectingThenTheConnectionFailedBox) {
  // A UDP port that takes every datagram and never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7100);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeSilent{silent};
  ASSERT_NO_FATAL_FAILURE(Start({"--server", "127.0.0.1:7100"}));

  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[APP-UI] Connect button clicked.")) << program_->Log();
  // The pointer stays where it clicked until the end: every frame from here on is one
  // the program asked for itself.
  const Shot busy = CaptureUntil("connecting", showsConnecting);
  ASSERT_TRUE(showsConnecting(busy)) << "button or status do not show CONNECTING...";
  // No second click here: while a handshake is in flight the session counts as connected
  // and a click is a Disconnect, which cancels the whole connect (the controller's tests
  // cover the click ignored while CONNECTING... is shown).

  // Three attempts of five seconds each, then the box.
  const auto box = FindBox("An error occurred");
  ASSERT_TRUE(box.has_value()) << program_->Log();
  const std::string log = program_->Log();
  EXPECT_NE(log.find("[CONNECTOR] Client connection failed: failed to establish session, after "
                     "3 retries"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection failed: failed to establish session, after 3 retries"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "[APP-UI] Connect button clicked."), 1u) << log;
  // With the box up and no pointer movement since the click, the panel already shows the
  // disconnected state.
  EXPECT_TRUE(showsDisconnected(CaptureUntil("failed", showsDisconnected)));
  CloseBox(*box);
}

TEST_F(WindowTest, AnUnresolvableServerNameShowsTheResolveErrorBox) {
  ASSERT_NO_FATAL_FAILURE(Start({"--server", "nowhere.invalid:7000"}));
  Click(168, 128);
  const auto box = FindBox("An error occurred");
  ASSERT_TRUE(box.has_value()) << program_->Log();
  const std::string log = program_->Log();
  EXPECT_EQ(countOf(log, "[CONNECTOR] Failed to resolve server address: lookup nowhere.invalid"),
            1u)
      << log;
  EXPECT_NE(log.find("Error: failed to resolve address: lookup nowhere.invalid"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Client connection failed"), std::string::npos) << log;
  CloseBox(*box);
  Pointer(600, 400);
  EXPECT_TRUE(showsDisconnected(CaptureUntil("failed", showsDisconnected)));
}

// The amber status text's horizontal extent in pixels: "RECONNECTING... (attempt N)" is far
// wider than "CONNECTING...".
int amberStatusWidth(const Shot& s) {
  int x0 = 1 << 20, x1 = -1;
  for (int y = kStatusY0; y < kStatusY1; ++y) {
    for (int x = 40; x < 300; ++x) {
      if (!s.At(x, y).Near(kConnecting, 20)) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
    }
  }
  return x1 < 0 ? 0 : x1 - x0 + 1;
}
bool showsReconnecting(const Shot& s) {
  return buttonInk(s, amberish) > kButtonArea / 5 && statusInk(s, kConnecting) > 10 &&
         amberStatusWidth(s) > 150;
}
// Whether two shots differ anywhere in the status row.
bool statusDiffers(const Shot& a, const Shot& b) {
  for (int y = kStatusY0; y < kStatusY1; ++y) {
    for (int x = 40; x < 300; ++x) {
      if (!a.At(x, y).Near(b.At(x, y), 8)) return true;
    }
  }
  return false;
}

// The link to the server goes silent (a relay in the test drops everything) for longer than
// the liveness limit, then comes back. With the pointer resting outside the window's
// elements the whole time, the window shows RECONNECTING... with the attempt under way (in
// the connecting style), the attempt number moves on, and CONNECTED comes back by itself.
TEST_F(WindowTest, ASilentLinkShowsReconnectingWithTheAttemptThenConnectedAgain) {
  Program server(VEYRA_SERVER_EXE, {"--listen", kServerEndpoint, "--no-tun", "--version-port", "0"},
                 Shots() / (Name() + "-server.log"));
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitLog("[SERVER] Listening on")) << server.Log();
  auto relay = testing::LossyRelay::Start(UDPAddr{IP::V4(127, 0, 0, 1), 0},
                                          UDPAddr{IP::V4(127, 0, 0, 1), 7000}, {});
  ASSERT_TRUE(relay) << relay.error().Text();
  ASSERT_NO_FATAL_FAILURE(Start({"--server", (*relay)->ListenAddr().String()}));

  Click(168, 128);
  ASSERT_TRUE(program_->WaitLog("[CONNECTOR] Connection process completed successfully."))
      << program_->Log();
  Pointer(600, 400);  // and no pointer movement from here on
  ASSERT_TRUE(showsConnected(CaptureUntil("connected", showsConnected)));

  (*relay)->SetSilent(true);
  // The re-dial under way as the log has it (0 before the first).
  auto lastAttempt = [&] {
    static const std::regex re(R"(\[CLIENT\] Reconnection attempt ([0-9]+) in)");
    const std::string log = program_->Log();
    int n = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
      n = std::max(n, std::stoi((*it)[1]));
    }
    return n;
  };
  // 20 s without a Pong end the session; the first re-dial follows. A shot taken while the
  // log names one attempt shows that one (or the one before, if the frame is late).
  std::optional<Shot> first, last;
  int attempt = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const int before = lastAttempt();
        if (before == 0) return false;
        Shot s = Capture("reconnecting-a");
        last = s;
        if (!showsReconnecting(s) || lastAttempt() != before) return false;
        first = s;
        attempt = before;
        return true;
      },
      90s))
      << "RECONNECTING... (attempt N) not shown; status width "
      << (last ? amberStatusWidth(*last) : 0) << "\n"
      << program_->Log();
  EXPECT_TRUE(
      program_->LogHas("[CLIENT] Session lost (no Pong within the liveness limit); "
                       "reconnecting."))
      << program_->Log();
  // Each re-dial's handshake times out on the silent link: the next attempt's number is
  // drawn without any input.
  ASSERT_TRUE(waitFor([&] { return lastAttempt() > attempt; }, 60s)) << program_->Log();
  const Shot next = CaptureUntil("reconnecting-b", [&](const Shot& s) {
    return showsReconnecting(s) && statusDiffers(s, *first);
  });
  EXPECT_TRUE(showsReconnecting(next) && statusDiffers(next, *first))
      << "the attempt number did not change on screen";

  (*relay)->SetSilent(false);
  ASSERT_TRUE(waitFor([&] { return program_->LogHas("[CLIENT] Reconnected."); }, 90s))
      << program_->Log();
  const Shot back = CaptureUntil("reconnected", showsConnected);
  EXPECT_TRUE(showsConnected(back)) << "CONNECTED not shown again";
  EXPECT_EQ(countOf(program_->Log(), "[APP-UI] Connect button clicked."), 1u);
  EXPECT_FALSE(program_->WaitExit(0ms).has_value()) << "the program ended";
}

}  // namespace
}  // namespace veyra::gui
