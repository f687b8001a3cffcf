// usage: x11_box_tool find <title> <milliseconds> | close <window>
// Finds a top-level window by its exact title (printing its id) or asks one to close
// (WM_DELETE_WINDOW), on $DISPLAY. A process of its own: the dialog library forks while
// showing a box, and an Xlib lock held by another thread of the forking process at that
// moment would stay locked in the child for ever.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool titled(Display* d, Window w, const std::string& title) {
  XTextProperty tp{};
  if (XGetWMName(d, w, &tp) == 0 || tp.value == nullptr) return false;
  // The dialog sets a UTF-8 title; for ASCII titles the bytes compare as they are.
  const bool same =
      tp.nitems == title.size() && std::memcmp(tp.value, title.data(), title.size()) == 0;
  XFree(tp.value);
  return same;
}

Window search(Display* d, Window w, const std::string& title) {
  if (titled(d, w, title)) return w;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = search(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

int find(Display* d, const std::string& title, long ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (Window w = search(d, DefaultRootWindow(d), title); w != 0) {
      std::printf("%lu\n", static_cast<unsigned long>(w));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return 1;
}

int close(Display* d, Window w) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const int sent = XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  return sent != 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (!((cmd == "find" && argc == 4) || (cmd == "close" && argc == 3))) {
    std::fprintf(stderr, "usage: x11_box_tool find <title> <milliseconds> | close <window>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x11_box_tool: cannot open the display\n");
    return 2;
  }
  const int rc = cmd == "find" ? find(d, argv[2], std::strtol(argv[3], nullptr, 10))
                               : close(d, static_cast<Window>(std::strtoul(argv[2], nullptr, 10)));
  XCloseDisplay(d);
  return rc;
}
