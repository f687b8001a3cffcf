// The Linux tray on a private D-Bus session bus (a dbus-daemon of the test's own) with a
// small StatusNotifierWatcher of the test's own; the test then acts as the tray host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "client/application/tray/tray.h"
#include "client/install/veyra_desktop_icons_embedded.h"
#include "tests/support/capture.h"

// posix_spawnp takes the child's environment explicitly, so passing environ lets dbus-daemon
// inherit this process's environment, PATH included.
extern char** environ;

namespace veyra::app::tray {
namespace {

using namespace std::chrono_literals;

// The watcher: owns org.kde.StatusNotifierWatcher, says whether a host is registered and
// records the items that register.
class FakeWatcher {
 public:
  // Connects through sd_bus_open_user, which, once SetUp has pointed DBUS_SESSION_BUS_ADDRESS at
  // the private daemon, reaches that daemon, so a watcher must be built inside a test body. The
  // object is exported before the name is claimed, so a tray that sees the name owned already
  // finds /StatusNotifierWatcher behind it.
  explicit FakeWatcher(bool hostRegistered) : host_(hostRegistered) {
    EXPECT_GE(sd_bus_open_user(&bus_), 0);
    // The table is static and shared by every instance; each registration passes its own this as
    // userdata, which is how getHost and onRegister find their instance.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getHost, 0, 0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
        SD_BUS_VTABLE_END,
    };
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                       "org.kde.StatusNotifierWatcher", vtable, this),
              0);
    // Requested with no flags, so nothing is queued or replaced; only one watcher per test can
    // hold the name.
    EXPECT_GE(sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0), 0);
    // sd_bus_process returns above zero when it handled a message (loop again at once), zero when
    // nothing is pending (wait up to 50'000 microseconds, 50 ms), and below zero on failure
    // (stop). The wait bound is also how long the destructor may wait for stop_ to be seen.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50'000);
      }
    });
  }
  // The thread still uses bus_, so it is stopped and joined before the connection is flushed and
  // closed; destruction also drops the watcher name from the bus.
  ~FakeWatcher() {
    stop_.store(true);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // Returns a copy taken under the lock, because onRegister appends from the bus thread while the
  // test polls from its own.
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  // Answers the property read with host_ as a D-Bus boolean, 1 or 0; host_ is const, so the bus
  // thread reads it without the lock.
  static int getHost(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<FakeWatcher*>(userdata)->host_ ? 1 : 0);
  }
  // Appends each registered service name as sent, duplicates included; a message whose argument
  // cannot be read returns the negative error code instead of a reply.
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* service = nullptr;
    const int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    auto* self = static_cast<FakeWatcher*>(userdata);
    {
      std::lock_guard lock(self->mu_);
      self->items_.emplace_back(service);
    }
    return sd_bus_reply_method_return(m, "");
  }

  const bool host_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> items_;
};

// Each test gets its own dbus-daemon and its own host connection, so names and items left by one
// test cannot reach the next.
class LinuxTray : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // The daemon prints its bus address to the pipe's write end, whose descriptor number goes on
    // its command line.
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child closes its copy of the read end; the parent closes its write end after spawning,
    // so the read loop below gets end of file if the daemon exits without printing, instead of
    // blocking.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // its notices
    // The daemon writes its address to the pipe's write end, which it inherits.
    const std::string printTo = "--print-address=" + std::to_string(fds[1]);
    // --nofork keeps the spawned process as the daemon itself, so daemon_ is the pid TearDown
    // signals and reaps.
    const char* argv[] = {"dbus-daemon", "--session",     "--nofork",
                          "--nopidfile", printTo.c_str(), nullptr};
    ASSERT_EQ(
        ::posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    // The old address is kept so TearDown can restore it; an empty saved_ means the variable was
    // unset and is removed again.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Opened after setenv so it lands on the private bus; host_ plays the tray host that reads the
    // item and clicks its menu.
    ASSERT_GE(sd_bus_open_user(&host_), 0);
  }
  // The host connection is closed before the daemon is killed. daemon_ stays 0 if SetUp failed
  // before spawning, so no signal is sent then. waitpid reaps the child so no zombie is left.
  void TearDown() override {
    if (host_ != nullptr) sd_bus_flush_close_unref(host_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Each call makes a new flag and wires the three actions in order open, disconnect, close onto
  // the fixture's counters, which are atomic because the actions run on the tray's thread.
  std::unique_ptr<SysTray> makeTray() {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    const auto icon = *veyra::desktop_icons::Find("icons/appicon.ico");
    return std::make_unique<SysTray>(
        TrayActions{[this] { open_.fetch_add(1); }, [this] { disconnect_.fetch_add(1); },
                    [this] { close_.fetch_add(1); }},
        flag_, std::vector<uint8_t>(icon.begin(), icon.end()));
  }

  // The menu as the host sees it: id, then the properties as text.
  struct Entry {
    int id = 0;
    // Strings are stored verbatim, booleans as "true" or "false"; values of any other type are
    // skipped and not stored.
    std::map<std::string, std::string> props;
  };
  // Walks an a{sv} array entry by entry: entering an 'e' container returns 0 at the array's end
  // and a negative code on error, both ending the loop. For example {"label": <"Exit">, "enabled":
  // <true>} gives label=Exit and enabled=true. The result is negative on failure.
  static int readProps(sd_bus_message* m, std::map<std::string, std::string>& props) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0) {
      r = sd_bus_message_enter_container(m, 'e', "sv");
      if (r <= 0) break;
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(m, &type, &contents);
      // The variant's inner signature comes from the peek, so each value is entered with its own
      // type.
      sd_bus_message_enter_container(m, 'v', contents);
      if (std::string_view(contents) == "s") {
        const char* v = nullptr;
        sd_bus_message_read(m, "s", &v);
        props[key] = v;
      } else if (std::string_view(contents) == "b") {
        int v = 0;
        sd_bus_message_read(m, "b", &v);
        props[key] = v ? "true" : "false";
      } else {
        // Skipping keeps the read position correct for the next dict entry.
        sd_bus_message_skip(m, contents);
      }
      sd_bus_message_exit_container(m);
      r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }
  // GetLayout from parent 0 with depth -1 (every level) and an empty property list (all
  // properties). The reply is a revision then (ia{sv}av); out holds the root followed by its
  // direct children only. On a failed call the failure is recorded and an empty vector returned.
  std::vector<Entry> layout(const std::string& service, uint32_t* revision = nullptr) {
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(host_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                     "GetLayout", &err, &reply, "iias", 0, -1, 0);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    std::vector<Entry> out;
    if (r < 0) return out;
    uint32_t rev = 0;
    sd_bus_message_read(reply, "u", &rev);
    if (revision) *revision = rev;
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    Entry root;
    sd_bus_message_read(reply, "i", &root.id);
    readProps(reply, root.props);
    out.push_back(root);
    sd_bus_message_enter_container(reply, 'a', "v");
    // Each child arrives wrapped in a variant; entering fails at the array's end, which ends the
    // loop.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      Entry e;
      sd_bus_message_read(reply, "i", &e.id);
      readProps(reply, e.props);
      // Grandchildren are skipped, so deeper levels never appear in out.
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(e);
    }
    sd_bus_message_unref(reply);
    return out;
  }
  void event(const std::string& service, int id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Arguments: item id, event "clicked", a variant int 0 as data, timestamp 0.
    const int r = sd_bus_call_method(host_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                     "Event", &err, nullptr, "isvu", id, "clicked", "i", 0, 0u);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }
  // Asks the bus driver whether anyone owns the name; a failed call counts as no owner.
  bool hasOwner(const std::string& name) {
    int has = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
    }
    return has != 0;
  }

  pid_t daemon_ = 0;
  std::optional<std::string> saved_;
  sd_bus* host_ = nullptr;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::atomic<int> open_{0}, disconnect_{0}, close_{0};
};

// Runs the whole path: register with the watcher, serve the menu and item properties to host_,
// take clicks, then leave the bus on close.
TEST_F(LinuxTray, RegistersWithTheHostAndServesIconTooltipMenuAndClicks) {
  FakeWatcher watcher(true);
  auto tray = makeTray();
  std::string log;
  {
    veyra::testing::StdoutCapture cap;
    tray->OpenSysTray();
    log += cap.Take();
  }
  // The flag is already true when OpenSysTray returns with a host present.
  ASSERT_TRUE(flag_->load()) << log;
  std::vector<std::string> items;
  // Registration arrives asynchronously, so the watcher is polled up to 1000 times at 10 ms, about
  // 10 s.
  for (int i = 0; i < 1000 && items.empty(); ++i) {
    items = watcher.Items();
    if (items.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(items.size(), 1u);
  const std::string service = items[0];
  // rfind with position 0 is a starts-with test; the name must carry this process's pid.
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u)
      << service;

  // The menu: three entries with one separator between "Disconnect" and "Exit".
  const std::vector<Entry> menu = layout(service);
  // Five entries: the root plus four children, since the separator is an entry too.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].id, 0);
  EXPECT_EQ(menu[0].props.at("children-display"), "submenu");
  EXPECT_EQ(menu[1].props.at("label"), "Open App");
  EXPECT_EQ(menu[2].props.at("label"), "Disconnect");
  EXPECT_EQ(menu[3].props.count("label"), 0u);
  EXPECT_EQ(menu[3].props.at("type"), "separator");
  EXPECT_EQ(menu[4].props.at("label"), "Exit");
  EXPECT_EQ(menu[1].props.at("accessible-desc"), "Open the application");
  EXPECT_EQ(menu[4].props.at("enabled"), "true");

  // The item's properties.
  sd_bus_message* reply = nullptr;
  // ToolTip is (icon name, pixmaps, title, text); only the title is checked, the pixmaps are
  // skipped.
  ASSERT_GE(
      sd_bus_get_property(host_, service.c_str(), "/StatusNotifierItem",
                          "org.kde.StatusNotifierItem", "ToolTip", nullptr, &reply, "(sa(iiay)ss)"),
      0);
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
  sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  sd_bus_message_read(reply, "s", &icon);
  sd_bus_message_skip(reply, "a(iiay)");
  sd_bus_message_read(reply, "ss", &title, &text);
  EXPECT_STREQ(title, kTooltip);
  sd_bus_message_unref(reply);
  reply = nullptr;
  ASSERT_GE(
      sd_bus_get_property(host_, service.c_str(), "/StatusNotifierItem",
                          "org.kde.StatusNotifierItem", "IconPixmap", nullptr, &reply, "a(iiay)"),
      0);
  int pixmaps = 0;
  sd_bus_message_enter_container(reply, 'a', "(iiay)");
  while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    int w = 0, h = 0;
    const void* data = nullptr;
    size_t size = 0;
    sd_bus_message_read(reply, "ii", &w, &h);
    sd_bus_message_read_array(reply, 'y', &data, &size);
    // Four bytes per pixel, so a 16 by 16 pixmap must carry 1024 bytes.
    EXPECT_EQ(size, static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    sd_bus_message_exit_container(reply);
    ++pixmaps;
  }
  sd_bus_message_unref(reply);
  EXPECT_EQ(pixmaps, 5);
  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(host_, service.c_str(), "/StatusNotifierItem",
                                "org.kde.StatusNotifierItem", "Menu", nullptr, &reply, "o"),
            0);
  const char* menuPath = nullptr;
  sd_bus_message_read(reply, "o", &menuPath);
  EXPECT_STREQ(menuPath, "/MenuBar");
  sd_bus_message_unref(reply);

  // Clicks: the entries by id, the icon through Activate.
  auto cap = std::make_unique<veyra::testing::StdoutCapture>();
  event(service, menu[1].id);
  event(service, menu[2].id);
  event(service, menu[4].id);
  event(service, menu[3].id);  // a separator does nothing
  // Activate at (10, 20) is the icon click and counts as a second Open, hence opened is expected
  // to be 2.
  ASSERT_GE(
      sd_bus_call_method(host_, service.c_str(), "/StatusNotifierItem",
                         "org.kde.StatusNotifierItem", "Activate", nullptr, nullptr, "ii", 10, 20),
      0);
  // The handlers run on the tray's own thread, which may still be busy with the last one.
  for (int i = 0; i < 500 && (open_.load() < 2 || disconnect_.load() < 1 || close_.load() < 1);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Counts are read before closing, so the checks below cover only the clicks.
  const int opened = open_.load(), disconnected = disconnect_.load(), closed = close_.load();

  // Closing leaves the bus: the item is gone from every host.
  tray->closeSystray();
  EXPECT_FALSE(flag_->load());
  bool gone = false;
  // Name release is polled up to 1000 times at 10 ms.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !hasOwner(service);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  tray.reset();
  log += cap->Take();
  cap.reset();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(closed, 1);
  for (const char* line :
       {"[SYSTRAY] Opening systray.", "[SYSTRAY] Tray is ready.", "[SYSTRAY] Menu items created.",
        "[SYSTRAY] Tray icon clicked.", "[SYSTRAY] 'Open App' menu item clicked.",
        "[SYSTRAY] 'Disconnect' menu item clicked.",
        "[SYSTRAY] 'Exit' menu item clicked. Closing application.", "[SYSTRAY] Closing systray.",
        "[SYSTRAY] Systray event loop finished."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Both cases share this test's daemon; the watcher of the first iteration is destroyed at its end,
// releasing the name, so the second iteration runs with no watcher at all.
TEST_F(LinuxTray, WithoutAHostOrWatcherThereIsNoTray) {
  for (bool watcherPresent : {true, false}) {
    SCOPED_TRACE(watcherPresent ? "watcher without host" : "no watcher");
    std::optional<FakeWatcher> watcher;
    if (watcherPresent) watcher.emplace(false);
    auto tray = makeTray();
    veyra::testing::StdoutCapture cap;
    tray->OpenSysTray();
    // Without a host the flag is false as soon as OpenSysTray returns.
    EXPECT_FALSE(flag_->load());
    tray.reset();
    const std::string log = cap.Take();
    EXPECT_NE(log.find("[SYSTRAY] No tray on this desktop ("), std::string::npos) << log;
    EXPECT_EQ(log.find("Tray is ready"), std::string::npos) << log;
    if (watcher) {
      // The tray never registered an item with a watcher that reported no host.
      EXPECT_TRUE(watcher->Items().empty());
    }
  }
}

}  // namespace
}  // namespace veyra::app::tray
