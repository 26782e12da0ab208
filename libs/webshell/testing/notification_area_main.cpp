// A notification area for tests: it takes the X display's system tray selection, docks every icon
// that asks (the XEmbed tray protocol, as a desktop panel's tray does) and prints one line per
// icon. It runs until it is killed or its display goes.
//   webshell_notification_area      (on $DISPLAY)

#include <X11/Xlib.h>

#include <cstdio>

namespace {

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kIconSide = 24;

void send_client_message(Display* display, Window to, Window about, Atom type, long mask,
                         const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = about;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, to, False, mask, &event);
}

// An icon's window may be gone by the time its request is read, as a desktop's tray must allow
// for: docking it then fails and the area goes on.
bool g_failed = false;
int note_error(Display* /*display*/, XErrorEvent* /*error*/) {
  g_failed = true;
  return 0;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "notification area: no display\n");
    return 1;
  }
  XSetErrorHandler(note_error);
  const Window root = DefaultRootWindow(display);
  const Window area = XCreateSimpleWindow(display, root, 0, 0, 8 * kIconSide, kIconSide, 0, 0, 0);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(display, "MANAGER", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  XSelectInput(display, area, SubstructureNotifyMask);
  XMapWindow(display, area);
  XSetSelectionOwner(display, selection, area, CurrentTime);
  if (XGetSelectionOwner(display, selection) != area) {
    std::fprintf(stderr, "notification area: another one runs\n");
    return 1;
  }
  // Icons made before the area came learn of it from this announcement.
  send_client_message(display, root, root, manager, StructureNotifyMask,
                      {CurrentTime, static_cast<long>(selection), static_cast<long>(area), 0, 0});
  XSync(display, False);
  std::printf("notification area: ready\n");
  std::fflush(stdout);

  int docked = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode ||
        event.xclient.data.l[1] != kRequestDock)
      continue;
    const auto icon = static_cast<Window>(event.xclient.data.l[2]);
    g_failed = false;
    XReparentWindow(display, icon, area, docked * kIconSide, 0);
    XResizeWindow(display, icon, kIconSide, kIconSide);
    send_client_message(display, icon, icon, xembed, NoEventMask,
                        {CurrentTime, kEmbeddedNotify, 0, static_cast<long>(area), 0});
    XMapWindow(display, icon);
    XSync(display, False);
    if (g_failed) {
      std::printf("notification area: 0x%lx went before it docked\n", icon);
    } else {
      ++docked;
      std::printf("notification area: docked 0x%lx\n", icon);
    }
    std::fflush(stdout);
  }
}
