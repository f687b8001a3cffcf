// The Linux tray: a StatusNotifierItem (the freedesktop / KDE tray protocol that GNOME's
// AppIndicator extension, KDE, XFCE and others host) with its menu as a DBusMenu, over
// the user's D-Bus session bus through sd-bus. The item is shown only when a tray host is
// registered with the StatusNotifierWatcher; without one Run gives up and the program
// has no tray.
//
// The bus belongs to the loop thread. Setters store under the lock, mark what changed and
// wake the loop, which tells the host with the protocol's change signals.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/application/tray/tray.h"
#include "shared/base/thread.h"

namespace veyra::app::tray {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Prefers the D-Bus error's message, then its name; with no error set it falls back to strerror of
// -r, because sd-bus returns negated errno values. For example, r = -ENOENT with no error set
// gives "what: No such file or directory".
std::string busError(const char* what, int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return fmt::format("{}: {}", what, e->message != nullptr ? e->message : e->name);
  }
  return fmt::format("{}: {}", what, std::strerror(-r));
}

// Setters run on the caller's threads and the sd-bus callbacks run on Run's loop thread. The two
// sides share state only through the fields guarded by mu_, plus quit_ and the eventfd.
class LinuxFacility final : public Facility {
 public:
  // A failed eventfd leaves wake_ at -1. wake() then does nothing, and Run returns an error before
  // touching the bus.
  LinuxFacility() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LinuxFacility() override {
    if (wake_ >= 0) ::close(wake_);
  }

  Status Run(std::function<void()> ready, std::function<void()> exit) override;

  // The ICO is decoded before the lock is taken, so the conversion never holds mu_ while bus
  // callbacks wait on it.
  void SetIcon(std::span<const uint8_t> ico) override {
    std::vector<Pixmap> p = IcoPixmaps(ico);
    std::lock_guard lock(mu_);
    pixmaps_ = std::move(p);
    iconDirty_ = true;
    wake();
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
    tooltipDirty_ = true;
    wake();
  }
  // No wake: nothing is signalled for a click handler, because it is read only when a click
  // arrives.
  void SetLeftClick(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    leftClick_ = std::move(handler);
  }
  int AddMenuItem(const std::string& title, const std::string& tooltip,
                  std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    // Ids are 1, 2, 3… in insertion order, and separators take one too, because DBusMenu reserves
    // id 0 for the root. find() relies on these ids being unique.
    const int id = static_cast<int>(items_.size()) + 1;
    items_.push_back({MenuEntry{id, false, title, tooltip}, std::move(onClick)});
    // Every change to the menu gives LayoutUpdated a new revision, which GetLayout replies also
    // carry.
    ++revision_;
    menuDirty_ = true;
    wake();
    return id;
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    const int id = static_cast<int>(items_.size()) + 1;
    items_.push_back({MenuEntry{id, true, "", ""}, nullptr});
    ++revision_;
    menuDirty_ = true;
    wake();
  }
  void Quit() override {
    // The exchange makes only the first Quit wake the loop, and the loop sees quit_ on its next
    // pass.
    if (quit_.exchange(true)) return;
    wake();
  }
  std::vector<MenuEntry> Menu() const override {
    std::lock_guard lock(mu_);
    std::vector<MenuEntry> out;
    for (const Item& i : items_) out.push_back(i.entry);
    return out;
  }

 private:
  // Pairs the entry that Menu() and the DBusMenu replies expose with its handler. Separators carry
  // a null handler.
  struct Item {
    MenuEntry entry;
    std::function<void()> onClick;
  };

 public:
  // sd-bus callbacks (userdata: the facility); public for the method tables only.
  static int itemProperty(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int menuProperty(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onIgnoredClick(sd_bus_message* m, void*, sd_bus_error*);
  static int onScroll(sd_bus_message* m, void*, sd_bus_error*);
  static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*);
  static int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*);
  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

 private:
  // Adds 1 to the eventfd counter, which makes wake_ readable and ends the loop's poll. Many wakes
  // add up in the counter and are drained by one read.
  void wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }
  // A read from a non-semaphore eventfd returns the whole counter and resets it to zero. Any
  // number of wakes therefore costs one loop pass.
  void drainWake() {
    uint64_t v = 0;
    (void)!::read(wake_, &v, sizeof(v));
  }

  Status registerItem(sd_bus* bus);
  void emitChanges(sd_bus* bus);
  void runMenuHandler(int id);
  void runLeftClick();

  // Writes the properties of one entry (id 0: the root) as a{sv}, those in names only
  // when names is not empty. Caller holds mu_.
  int appendProps(sd_bus_message* m, int id, const std::vector<std::string>& names) const;
  int appendLayout(sd_bus_message* m, int id, int depth,
                   const std::vector<std::string>& names) const;
  const Item* find(int id) const;

  // Either -1, when eventfd failed, or a descriptor closed by the destructor.
  const int wake_;
  std::atomic<bool> quit_{false};
  // Run sets this before exporting anything. onNameOwnerChanged reuses it to re-register with a
  // new watcher.
  std::string name_;  // our well-known name on the bus

  // Guards every field below it. It is mutable so that Menu() and the const helpers can run under
  // it.
  mutable std::mutex mu_;
  std::vector<Pixmap> pixmaps_;
  std::string tooltip_;
  std::function<void()> leftClick_;
  std::vector<Item> items_;
  // A plain counter that is only ever incremented. emitChanges sends its latest value with
  // LayoutUpdated.
  uint32_t revision_ = 1;
  // Setters raise these flags and emitChanges clears them. A change made between two loop passes
  // is therefore announced once.
  bool iconDirty_ = false;
  bool tooltipDirty_ = false;
  bool menuDirty_ = false;
};

// Writes one dict entry {key: variant string} in an a{sv}. It stops at the first negative return
// and hands that value back.
int appendStringVariant(sd_bus_message* m, const char* key, const std::string& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "sv", key, "s", value.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendBoolVariant(sd_bus_message* m, const char* key, bool value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "sv", key, "b", static_cast<int>(value));
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An empty list means every property, which is the DBusMenu convention for propertyNames.
bool wanted(const std::vector<std::string>& names, std::string_view key) {
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (n == key) return true;
  }
  return false;
}

// sd_bus_message_read_strv allocates the vector and each string in it. Each string is copied and
// then freed, then the vector itself is freed.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  const int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return r;
}

// A linear search that returns nullptr for 0 and for unknown ids. Callers treat 0 as the root
// before they call it.
const LinuxFacility::Item* LinuxFacility::find(int id) const {
  for (const Item& i : items_) {
    if (i.entry.id == id) return &i;
  }
  return nullptr;
}

// The root gets only children-display = "submenu", which tells the host that it has children. A
// separator gets type, and a normal entry gets label, enabled and accessible-desc. Both kinds get
// visible. An unknown id gets an empty dict. For example, names = {"label"} on entry 2 writes only
// {"label": title}.
int LinuxFacility::appendProps(sd_bus_message* m, int id,
                               const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    if (wanted(names, "children-display"))
      r = appendStringVariant(m, "children-display", "submenu");
  } else if (const Item* item = find(id)) {
    if (item->entry.separator) {
      if (r >= 0 && wanted(names, "type")) r = appendStringVariant(m, "type", "separator");
    } else {
      if (r >= 0 && wanted(names, "label")) r = appendStringVariant(m, "label", item->entry.title);
      if (r >= 0 && wanted(names, "enabled")) r = appendBoolVariant(m, "enabled", true);
      // DBusMenu has no tooltip; screen readers read this one.
      if (r >= 0 && wanted(names, "accessible-desc")) {
        r = appendStringVariant(m, "accessible-desc", item->entry.tooltip);
      }
    }
    if (r >= 0 && wanted(names, "visible")) r = appendBoolVariant(m, "visible", true);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes one (ia{sv}av) node: the id, its properties, and its children, each wrapped in a variant.
// Entries never have children, so recursion stops one level below the root. For example,
// GetLayout(0, 1) returns the root and all entries, while GetLayout(0, 0) returns the root with an
// empty child list.
int LinuxFacility::appendLayout(sd_bus_message* m, int id, int depth,
                                const std::vector<std::string>& names) const {
  // This struct is closed at the final close call. The child array opened below is closed just
  // before it, so the closes run in the reverse order of the opens.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProps(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children; depth -1 means all levels, 0 none.
  if (id == 0 && depth != 0) {
    for (const Item& i : items_) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, i.entry.id, depth < 0 ? -1 : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Constant properties are answered without taking mu_. Only IconPixmap and ToolTip read shared
// state, under the lock. Any other name gives -ENOENT, which sd-bus turns into an error reply.
int LinuxFacility::itemProperty(sd_bus*, const char*, const char*, const char* property,
                                sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LinuxFacility*>(userdata);
  const std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", "veyra-connect");
  if (p == "Title") return sd_bus_message_append(reply, "s", "VeyraConnect");
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    // With no icon names, hosts draw the icon from IconPixmap.
    return sd_bus_message_append(reply, "s", "");
  }
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
    // Appends an empty pixmap array: the trailing 0 is the element count.
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }
  std::lock_guard lock(self->mu_);
  // Writes one (width, height, bytes) struct per pixmap stored by SetIcon. It sends an empty array
  // before any icon is set.
  if (p == "IconPixmap") {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const Pixmap& px : self->pixmaps_) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", px.width, px.height);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', px.argb.data(), px.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  // Title is the stored tooltip text. Icon name, pixmaps and description are left empty.
  if (p == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", self->tooltip_.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  return -ENOENT;
}

int LinuxFacility::menuProperty(sd_bus*, const char*, const char*, const char* property,
                                sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string_view p = property;
  // Reports version 3 of the com.canonical.dbusmenu interface. IconThemePath is an empty string
  // array.
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
  return -ENOENT;
}

// The handler is copied under the lock and called outside it. It may then call setters, which lock
// the non-recursive mu_, without deadlocking.
void LinuxFacility::runLeftClick() {
  std::function<void()> click;
  {
    std::lock_guard lock(mu_);
    click = leftClick_;
  }
  if (click) click();
}

// Same copy-then-call pattern as runLeftClick. Ids that do not match any entry, and separators,
// run nothing.
void LinuxFacility::runMenuHandler(int id) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (const Item* i = find(id)) handler = i->onClick;
  }
  if (handler) handler();
}

int LinuxFacility::onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Answer first: a handler may end the process.
  const int r = sd_bus_reply_method_return(m, "");
  static_cast<LinuxFacility*>(userdata)->runLeftClick();
  return r;
}

// Both ContextMenu and SecondaryActivate get an empty reply and nothing more. The host builds the
// menu from the Menu object path instead.
int LinuxFacility::onIgnoredClick(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

int LinuxFacility::onScroll(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// Reads parent id, depth and property names, and refuses parents that match no entry. The reply is
// built by hand because the layout is nested containers. sd_bus_send with a null bus sends on the
// message's own bus. mu_ is held throughout, so the revision and the layout come from the same
// state.
int LinuxFacility::onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<LinuxFacility*>(userdata);
  int32_t parent = 0;
  int32_t depth = -1;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  std::vector<std::string> names;
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  std::lock_guard lock(self->mu_);
  if (parent != 0 && self->find(parent) == nullptr) {
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", parent);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
  if (r >= 0) r = self->appendLayout(reply, parent, depth, names);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Reads the ids as a raw int32 array, so size is in bytes and size / 4 gives the count. An empty
// list means the root plus every entry. Ids that match nothing are skipped without an error. For
// example, ids [1, 99] with three entries return properties for entry 1 only.
int LinuxFacility::onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LinuxFacility*>(userdata);
  const void* ids = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &ids, &size);
  std::vector<int32_t> list(static_cast<const int32_t*>(ids),
                            static_cast<const int32_t*>(ids) + (r >= 0 ? size / 4 : 0));
  std::vector<std::string> names;
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  std::lock_guard lock(self->mu_);
  if (list.empty()) {
    list.push_back(0);
    for (const Item& i : self->items_) list.push_back(i.entry.id);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : list) {
    if (id != 0 && self->find(id) == nullptr) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = self->appendProps(reply, id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Answers with one variant. The root has only children-display. visible (any entry) and enabled
// (non-separators) are booleans and always true. A property that does not fit the entry's kind,
// such as label on a separator, gets an InvalidArgs error.
int LinuxFacility::onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<LinuxFacility*>(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  std::lock_guard lock(self->mu_);
  const Item* item = self->find(id);
  std::string value;
  bool isBool = false;
  bool found = true;
  const std::string_view n = name;
  if (item == nullptr && id != 0) {
    found = false;
  } else if (id == 0) {
    found = n == "children-display";
    value = "submenu";
  } else if (n == "label" && !item->entry.separator) {
    value = item->entry.title;
  } else if (n == "type" && item->entry.separator) {
    value = "separator";
  } else if (n == "accessible-desc" && !item->entry.separator) {
    value = item->entry.tooltip;
  } else if (n == "visible" || (n == "enabled" && !item->entry.separator)) {
    isBool = true;
  } else {
    found = false;
  }
  if (!found) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no property %s", name);
  if (isBool) return sd_bus_reply_method_return(m, "v", "b", 1);
  return sd_bus_reply_method_return(m, "v", "s", value.c_str());
}

// Only "clicked" runs a handler. Other event types, such as opened or hovered, are simply
// answered. The reply goes out before the handler, for the same reason as in onActivate.
int LinuxFacility::onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t id = 0;
  const char* type = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &type);
  if (r < 0) return r;
  const bool clicked = std::string_view(type) == "clicked";
  r = sd_bus_reply_method_return(m, "");
  if (clicked) static_cast<LinuxFacility*>(userdata)->runMenuHandler(id);
  return r;
}

// Collects the clicked ids first and runs their handlers only after replying. An id that appears
// twice runs twice, in the order the ids arrived.
int LinuxFacility::onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<int32_t> clicked;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  // Entering a struct returns 0 at the end of the array, which stops the loop. A negative value is
  // returned as an error.
  while (r > 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) break;
    int32_t id = 0;
    const char* type = nullptr;
    r = sd_bus_message_read(m, "is", &id, &type);
    if (r >= 0 && std::string_view(type) == "clicked") clicked.push_back(id);
    // The event data variant and the timestamp are not used.
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  // An empty id-error list: no event is reported as failed.
  r = sd_bus_reply_method_return(m, "ai", 0);
  for (int32_t id : clicked) static_cast<LinuxFacility*>(userdata)->runMenuHandler(id);
  return r;
}

int LinuxFacility::onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  // false tells the host that the menu needs no update before it is shown.
  return sd_bus_reply_method_return(m, "b", 0);
}

int LinuxFacility::onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// Always returns 0, so a malformed signal never fails the match. The re-registration is
// asynchronous and its result is ignored.
int LinuxFacility::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // A new watcher (the desktop's panel restarted): tell it about the item again.
  if (std::string_view(name) == kWatcher && newOwner != nullptr && newOwner[0] != '\0') {
    auto* self = static_cast<LinuxFacility*>(userdata);
    sd_bus_call_method_async(sd_bus_message_get_bus(m), nullptr, kWatcher, kWatcherPath, kWatcher,
                             "RegisterStatusNotifierItem", nullptr, nullptr, "s",
                             self->name_.c_str());
  }
  return 0;
}

Status LinuxFacility::registerItem(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, kWatcher, kWatcherPath, kWatcher,
                                   "RegisterStatusNotifierItem", &err, nullptr, "s", name_.c_str());
  Status st = Ok();
  if (r < 0) st = Fail(busError("registering with the tray host", r, &err));
  sd_bus_error_free(&err);
  return st;
}

// std::swap takes each flag and leaves it false, all under the lock. The signals are then emitted
// outside the lock so they never block the setters. LayoutUpdated with parent 0 tells the host to
// refetch the whole menu.
void LinuxFacility::emitChanges(sd_bus* bus) {
  bool icon = false, tooltip = false, menu = false;
  uint32_t revision = 0;
  {
    std::lock_guard lock(mu_);
    std::swap(icon, iconDirty_);
    std::swap(tooltip, tooltipDirty_);
    std::swap(menu, menuDirty_);
    revision = revision_;
  }
  if (icon) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
  if (tooltip) sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
  if (menu) sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
}

// Every property uses offset 0, so its userdata is the `this` passed to sd_bus_add_object_vtable.
// IconPixmap and ToolTip are the only ones not marked const, because they change and hosts refetch
// them on NewIcon and NewToolTip.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", LinuxFacility::itemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", LinuxFacility::itemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", LinuxFacility::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", LinuxFacility::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", LinuxFacility::onIgnoredClick,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", LinuxFacility::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", LinuxFacility::onIgnoredClick,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", LinuxFacility::onScroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// Served at kMenuPath, which the item's Menu property points to. Hosts read the menu through
// GetLayout, GetGroupProperties and GetProperty, and report clicks through Event and EventGroup.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", LinuxFacility::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", LinuxFacility::menuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", LinuxFacility::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", LinuxFacility::menuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", LinuxFacility::onGetLayout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", LinuxFacility::onGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", LinuxFacility::onGetProperty,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", LinuxFacility::onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", LinuxFacility::onEventGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", LinuxFacility::onAboutToShow,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", LinuxFacility::onAboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// Every return goes through giveUp, so the bus is closed and exit runs exactly once, on failure
// and on a normal end alike. Run blocks the calling thread until Quit or a bus failure.
Status LinuxFacility::Run(std::function<void()> ready, std::function<void()> exit) {
  sd_bus* bus = nullptr;
  auto giveUp = [&](Status st) {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (exit) exit();
    return st;
  };
  if (wake_ < 0) return giveUp(Fail(NewError("eventfd: {}", std::strerror(errno))));
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    bus = nullptr;
    return giveUp(Fail(busError("no session bus", r, nullptr)));
  }
  // A tray host must be there to show the item.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // Without a host the item would not show anywhere, so Run fails instead of looping.
  int registered = 0;
  r = sd_bus_get_property_trivial(bus, kWatcher, kWatcherPath, kWatcher,
                                  "IsStatusNotifierHostRegistered", &err, 'b', &registered);
  if (r < 0 || !registered) {
    Status st = Fail(r < 0 ? busError("no tray watcher", r, &err) : std::string("no tray host"));
    sd_bus_error_free(&err);
    return giveUp(st);
  }
  static std::atomic<int> instance{0};
  // The pid plus a per-process counter keeps names distinct when two facilities run in one
  // process.
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), instance.fetch_add(1) + 1);
  // Both objects are exported before the name is requested, so a call that arrives as soon as the
  // name exists finds them.
  r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemInterface, kItemVtable, this);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, this);
  if (r >= 0) r = sd_bus_request_name(bus, name_.c_str(), 0);
  if (r >= 0) {
    r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, this);
  }
  if (r < 0) return giveUp(Fail(busError("exporting the tray item", r, nullptr)));

  // Icon, tooltip and menu are in place before the host first asks for them.
  std::thread readyThread([ready = std::move(ready)] {
    SetThreadName("tray-ready");
    if (ready) ready();
  });
  readyThread.join();
  {
    std::lock_guard lock(mu_);
    // The host has not seen the item yet, so change signals for the ready handler's setters would
    // be redundant. Their queued wakes only cost one extra loop pass.
    iconDirty_ = tooltipDirty_ = menuDirty_ = false;
  }
  if (Status st = registerItem(bus); !st) return giveUp(st);

  // emitChanges runs before each processing step, so a setter's wake leads to its signal within
  // one pass.
  while (!quit_.load()) {
    emitChanges(bus);
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    // A positive return means sd-bus did some work and may have more, so it is called again before
    // polling.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {wake_, POLLIN, 0}};
    uint64_t until = 0;
    int timeout = -1;
    // until is in microseconds on CLOCK_MONOTONIC. It is rounded up to milliseconds and capped at
    // 60 s. For example, 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1'000'000u +
                             static_cast<uint64_t>(now.tv_nsec) / 1000u;
      timeout = until <= nowUs
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60'000));
    }
    // EINTR just starts another pass; any other poll failure ends the loop.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    // Draining keeps the eventfd from staying readable, which would otherwise make every later
    // poll return at once.
    if (fds[1].revents & POLLIN) drainWake();
  }
  // Leaving the bus removes the item from every host.
  sd_bus_release_name(bus, name_.c_str());
  return giveUp(Ok());
}

}  // namespace

// Returns the Linux facility behind the shared Facility interface.
std::unique_ptr<Facility> NewPlatformFacility() { return std::make_unique<LinuxFacility>(); }

}  // namespace veyra::app::tray
