// The connection controller and the application's life cycle without a display: which
// box each outcome of a connect or disconnect shows, that `connecting` is always cleared,
// the tray seam (opened by Initialize, closed by Close) and Close ending the process with
// exit code 0 after closing the session. The session here is a scripted stand-in; the
// window tests drive the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/application/window/app.h"
#include "client/settings.h"
#include "tests/support/capture.h"
#include "tests/unit/box/box_fixture.h"

namespace veyra::app {
namespace {

using namespace std::chrono_literals;

class ScriptedSession : public SessionPort {
 public:
  bool IsConnected() const override { return connected; }
  SessionView View() const override { return {}; }
  void SetUpdateCallback(std::function<void()> cb) override { callback = std::move(cb); }
  ConnectOutcome Connect(std::string_view endpoint) override {
    lastEndpoint = std::string(endpoint);
    sawConnecting = app != nullptr && app->Connecting();
    if (app != nullptr) redrawsDuringAction = app->RedrawRequests();
    return outcome;
  }
  std::optional<Error> Disconnect() override {
    ++disconnects;
    if (app != nullptr) redrawsDuringAction = app->RedrawRequests();
    return disconnectError;
  }
  void Close() override { ++closes; }

  bool connected = false;
  ConnectOutcome outcome;
  std::optional<Error> disconnectError;
  std::function<void()> callback;
  std::string lastEndpoint;
  VeyraApplication* app = nullptr;
  bool sawConnecting = false;
  std::atomic<uint64_t> redrawsDuringAction{0};
  int disconnects = 0;
  std::atomic<int> closes{0};
};

// Waits until the action the button started has ended.
bool waitIdle(const VeyraApplication& app) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (app.Connecting() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  // The controller clears the flag as its very last step.
  std::this_thread::sleep_for(20ms);
  return !app.Connecting();
}

std::vector<box::testing::ShownBox> waitBoxes(box::testing::RecordingPresenter& p, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (p.Shown().size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return p.Shown();
}

TEST(Controller, EachConnectOutcomeShowsItsBoxAndClearsConnecting) {
  struct Case {
    const char* name;
    ConnectOutcome::Failure failure;
    const char* error;
    const char* title;  // nullptr: no box
    std::string text;   // the box's text (its first line for the exception box)
  };
  const std::vector<Case> cases = {
      {"connected", ConnectOutcome::Failure::kNone, nullptr, nullptr, ""},
      {"unresolvable", ConnectOutcome::Failure::kResolve, "lookup nowhere.invalid: no such host",
       "An error occurred",
       "Error: failed to resolve address: lookup nowhere.invalid: no such host"},
      {"attempts exhausted", ConnectOutcome::Failure::kRetriesExhausted,
       "failed to establish session, after 3 retries", "An error occurred",
       "Connection failed: failed to establish session, after 3 retries"},
      {"other", ConnectOutcome::Failure::kOther, "socket: Too many open files",
       "An exception occurred", "socket: Too many open files"},
      // Disconnect pressed while connecting: the user asked for it, no box.
      {"cancelled", ConnectOutcome::Failure::kCanceled, "context canceled", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box::testing::RecordingPresenter boxes;
    ScriptedSession session;
    VeyraApplication app(session);
    session.app = &app;
    session.outcome.failure = c.failure;
    if (c.error != nullptr) session.outcome.error = Error(c.error);
    // The button sets the flag before it starts the controller.
    app.onConnectButtonClicked();
    ASSERT_TRUE(waitIdle(app));
    EXPECT_TRUE(session.sawConnecting);
    EXPECT_EQ(session.lastEndpoint, settings::Current().ServerEndpoint());
    if (c.title == nullptr) {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(boxes.Shown().empty());
      continue;
    }
    const auto shown = waitBoxes(boxes, 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].text.substr(0, shown[0].text.find('\n')), c.text);
  }
}

TEST(Controller, DisconnectShowsItsErrorAndAlwaysClearsConnecting) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "close fails" : "close succeeds");
    box::testing::RecordingPresenter boxes;
    ScriptedSession session;
    if (fails) session.disconnectError = Error("use of closed network connection");
    session.connected = true;
    VeyraApplication app(session);
    app.onConnectButtonClicked();
    ASSERT_TRUE(waitIdle(app));
    EXPECT_EQ(session.disconnects, 1);
    if (fails) {
      const auto shown = waitBoxes(boxes, 1);
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, "An error occurred");
      EXPECT_EQ(shown[0].text, "Error during disconnect: use of closed network connection");
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(boxes.Shown().empty());
    }
  }
}

TEST(Controller, TheEndOfAnActionAsksForAFrameBeforeItsBoxAppears) {
  struct Case {
    const char* name;
    bool connected;  // the click disconnects
    ConnectOutcome::Failure failure;
    bool box;
  };
  const std::vector<Case> cases = {
      {"connect fails", false, ConnectOutcome::Failure::kRetriesExhausted, true},
      {"connect fails otherwise", false, ConnectOutcome::Failure::kOther, true},
      {"connect succeeds", false, ConnectOutcome::Failure::kNone, false},
      {"disconnect fails", true, ConnectOutcome::Failure::kNone, true},
      {"disconnect succeeds", true, ConnectOutcome::Failure::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session;
    session.connected = c.connected;
    session.outcome.failure = c.failure;
    if (c.failure != ConnectOutcome::Failure::kNone) session.outcome.error = Error("no answer");
    if (c.connected && c.box) session.disconnectError = Error("use of closed network connection");
    VeyraApplication app(session);
    session.app = &app;
    // What the window would draw at the moment the box comes up.
    std::mutex mu;
    std::vector<std::pair<bool, uint64_t>> atBox;
    box::SetPresenter([&](const std::string&, const std::string&, uint32_t) {
      std::lock_guard lock(mu);
      atBox.emplace_back(app.Connecting(), app.RedrawRequests());
      return Ok();
    });
    const uint64_t before = app.RedrawRequests();
    app.onConnectButtonClicked();
    // The click itself asks for a frame that shows the connecting state.
    EXPECT_GT(app.RedrawRequests(), before);
    ASSERT_TRUE(waitIdle(app));
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (!c.box || !atBox.empty() || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    box::SetPresenter(nullptr);
    // Once the action is over, a frame was requested without any input.
    EXPECT_GT(app.RedrawRequests(), session.redrawsDuringAction.load());
    std::lock_guard lock(mu);
    if (!c.box) {
      EXPECT_TRUE(atBox.empty());
      continue;
    }
    ASSERT_EQ(atBox.size(), 1u);
    EXPECT_FALSE(atBox[0].first) << "the box came up while the panel still showed connecting";
    EXPECT_GT(atBox[0].second, session.redrawsDuringAction.load())
        << "the box came up before a frame was asked for";
  }
}

class RecordingTray : public VeyraSysTray {
 public:
  explicit RecordingTray(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void OpenSysTray() override {
    ++opens;
    flag_->store(true);
  }
  void closeSystray() override {
    ++closes;
    flag_->store(false);
  }
  int opens = 0;
  int closes = 0;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

TEST(Application, InitializeOpensTheTrayAndInstallsTheRedrawRequest) {
  ScriptedSession session;
  VeyraApplication app(session);
  RecordingTray* tray = nullptr;
  app.SetSysTrayFactory([&](VeyraApplication& owner, std::shared_ptr<std::atomic<bool>> flag) {
    EXPECT_EQ(&owner, &app);
    EXPECT_FALSE(flag->load());
    auto t = std::make_unique<RecordingTray>(flag);
    tray = t.get();
    return t;
  });
  app.Initialize();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->opens, 1);
  ASSERT_TRUE(session.callback);
  // Without a window the redraw request does nothing (and does not need a display).
  session.callback();
  EXPECT_FALSE(app.HasWindow());
}

// The session calls back after every sample, ping and Pong; only a change the panel shows
// may cost a frame, and the traffic counters wait for the next sample's frame.
TEST(Application, TheSessionAsksForAFrameOnlyWhenWhatThePanelShowsChanged) {
  struct ViewSession : ScriptedSession {
    SessionView View() const override {
      std::lock_guard lock(mu);
      return view;
    }
    mutable std::mutex mu;
    SessionView view;
  };
  ViewSession session;
  VeyraApplication app(session);
  app.Initialize();
  ASSERT_TRUE(session.callback);
  session.callback();  // the first view is always drawn
  struct Case {
    const char* name;
    std::function<void(SessionView&)> change;
    bool frame;
  };
  const std::vector<Case> cases = {
      {"nothing (the ping tick)", [](SessionView&) {}, false},
      {"connecting", [](SessionView& v) { v.connecting = true; }, true},
      {"connected",
       [](SessionView& v) {
         v.connecting = false;
         v.connected = true;
       },
       true},
      {"address", [](SessionView& v) { v.ip = "10.8.0.2"; }, true},
      {"traffic only",
       [](SessionView& v) {
         v.send = "1.00 KB";
         v.receive = "2.00 KB";
       },
       false},
      {"a new link sample", [](SessionView& v) { v.linkVersion++; }, true},
      {"a Pong with the same ping text", [](SessionView& v) { v.ping = "--"; }, false},
      {"a Pong that changes the ping text", [](SessionView& v) { v.ping = "12ms"; }, true},
      {"reconnecting",
       [](SessionView& v) {
         v.connected = false;
         v.reconnecting = true;
         v.reconnectAttempt = 1;
       },
       true},
      {"the next attempt", [](SessionView& v) { v.reconnectAttempt = 2; }, true},
      {"again nothing", [](SessionView&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(session.mu);
      c.change(session.view);
    }
    const uint64_t before = app.RedrawRequests();
    session.callback();
    session.callback();  // a second call for the same view never asks again
    EXPECT_EQ(app.RedrawRequests() - before, c.frame ? 1u : 0u);
  }
}

TEST(Controller, AClickWhileAnActionIsUnderWayDoesNothingAndLogsNothing) {
  // A session whose Connect waits until the test lets it go.
  struct SlowSession : ScriptedSession {
    ConnectOutcome Connect(std::string_view endpoint) override {
      ++connects;
      release.Wait();
      return ScriptedSession::Connect(endpoint);
    }
    std::atomic<int> connects{0};
    Signal release;
  } session;
  VeyraApplication app(session);
  testing::StdoutCapture out;
  app.onConnectButtonClicked();
  ASSERT_TRUE(app.Connecting());
  app.onConnectButtonClicked();  // "CONNECTING..." is shown: ignored
  session.release.Close();
  ASSERT_TRUE(waitIdle(app));
  EXPECT_EQ(session.connects.load(), 1);
  const std::string log = out.Take();
  size_t n = 0;
  for (size_t at = log.find("[APP-UI] Connect button clicked."); at != std::string::npos;
       at = log.find("[APP-UI] Connect button clicked.", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << log;
  EXPECT_EQ(log.find("Disconnect button clicked."), std::string::npos) << log;
}

// Marks on standard error what Close closed, so the death test can see the order. Flushed
// at once: Close ends the process without flushing anything (on Windows the C runtime
// buffers a redirected standard error).
void mark(const char* what) {
  std::fputs(what, stderr);
  std::fflush(stderr);
}
struct MarkingSession : ScriptedSession {
  void Close() override { mark("session closed\n"); }
};
struct MarkingTray : VeyraSysTray {
  void OpenSysTray() override {}
  void closeSystray() override { mark("tray closed\n"); }
};

TEST(ApplicationDeathTest, CloseClosesTheSessionAndTheTrayThenEndsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MarkingSession session;
        VeyraApplication app(session);
        app.SetSysTrayFactory([](VeyraApplication&, std::shared_ptr<std::atomic<bool>>) {
          return std::make_unique<MarkingTray>();
        });
        app.Initialize();
        app.Close();
      },
      ::testing::ExitedWithCode(0), "session closed\ntray closed\n");
}

}  // namespace
}  // namespace veyra::app
