// A small X11 client for the idle-app benchmark, which has no window manager to ask:
//   x11_probe paint START_NS   waits until the screen shows drawn content (many distinct colours)
//                              and prints the milliseconds since START_NS (CLOCK_MONOTONIC);
//   x11_probe close TITLE      asks the top-level window named TITLE to close (WM_DELETE_WINDOW);
//   x11_probe focus TITLE      raises it and gives it the input focus;
//   x11_probe focus-top -      the same for the topmost shown window, whatever its title;
//   x11_probe unfocus -        takes the input focus from every window (focus None). Focus on the
//                              screen itself would follow the pointer into whatever window lies
//                              under it, which is not unfocused at all;
//   x11_probe resize-top WxH   makes the topmost shown window W x H at 0, 0 (with no window
//                              manager, whoever configures a window last sets its size), again
//                              until it has kept that size for 300 ms, and prints it;
//   x11_probe size-top -       prints the topmost shown window's size, WxH.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

namespace {

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Distinct colours on the screen, counted up to `limit`.
std::size_t colours(Display* display, std::size_t limit) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < attributes.height && seen.size() < limit; y += 2) {
    for (int x = 0; x < attributes.width && seen.size() < limit; x += 2) {
      seen.insert(XGetPixel(image, x, y));
    }
  }
  XDestroyImage(image);
  return seen.size();
}

Window find(Display* display, Window under, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes attributes{};
    if (match && XGetWindowAttributes(display, under, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return under;
    }
  }
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, under, &root_return, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// The topmost shown child of the screen that is more than a pixel in size.
Window topmost(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = count; i > 0 && found == 0; --i) {  // children come bottom to top
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i - 1], &attributes) != 0 && attributes.map_state == IsViewable &&
        attributes.width > 1 && attributes.height > 1) {
      found = children[i - 1];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11_probe paint START_NS | close TITLE | focus TITLE | focus-top - | unfocus - | "
                         "resize-top WxH | size-top -\n");
    return 2;
  }
  Display* display = nullptr;
  for (int i = 0; i < 500 && display == nullptr; ++i) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) usleep(10000);
  }
  if (display == nullptr) return 1;
  // A window may go between finding it and asking about it; it is then simply not there.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string mode = argv[1];
  if (mode == "paint") {
    const std::int64_t start = std::strtoll(argv[2], nullptr, 10);
    // A blank window has a colour or two; text, icons and gradients bring many more.
    constexpr std::size_t kDrawn = 48;
    for (int i = 0; i < 3000; ++i) {
      if (colours(display, kDrawn) >= kDrawn) {
        std::printf("%.0f\n", static_cast<double>(now_ns() - start) / 1e6);
        return 0;
      }
      usleep(5000);
    }
    return 1;
  }
  if (mode == "unfocus") {
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
    XSync(display, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XCloseDisplay(display);
    return focus == None ? 0 : 1;
  }
  const bool top = mode == "focus-top" || mode == "resize-top" || mode == "size-top";
  Window window = 0;
  for (int i = 0; i < 500 && window == 0; ++i) {
    window = top ? topmost(display) : find(display, DefaultRootWindow(display), argv[2]);
    if (window == 0) usleep(10000);
  }
  if (window == 0) return 1;
  const auto size_of = [&] {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return std::pair{attributes.width, attributes.height};
  };
  if (mode == "size-top") {
    const auto [w, h] = size_of();
    std::printf("%dx%d\n", w, h);
    XCloseDisplay(display);
    return 0;
  }
  if (mode == "resize-top") {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[2], "%ux%u", &w, &h) != 2 || w == 0 || h == 0) return 2;
    const std::pair<int, int> wanted{static_cast<int>(w), static_cast<int>(h)};
    // A program may map a passing window first (MiniBrowser maps one of 200 x 200 that soon goes),
    // so the topmost window is looked for again until it has kept the size for 300 ms.
    int kept = 0;
    for (int i = 0; i < 400 && kept < 6; ++i) {
      window = topmost(display);
      if (window != 0 && size_of() == wanted) {
        ++kept;
      } else {
        kept = 0;
        if (window != 0) XMoveResizeWindow(display, window, 0, 0, w, h);
        XSync(display, False);
      }
      usleep(50000);
    }
    window = topmost(display);
    const auto [now_w, now_h] = window != 0 ? size_of() : std::pair{0, 0};
    std::printf("%dx%d\n", now_w, now_h);
    XCloseDisplay(display);
    return kept >= 6 ? 0 : 1;
  }
  if (mode == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  } else if (mode == "focus" || mode == "focus-top") {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  } else {
    return 2;
  }
  XFlush(display);
  XCloseDisplay(display);
  return 0;
}
