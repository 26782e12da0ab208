#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexa/base/fatal.h"
#include "vexa/base/result.h"

// The desktop webview application shell as the program sees it: windows by label, the
// notification-area icon, events to the page, the event loop and the long-lived states.
namespace webshell {

// A window to create. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // path within the embedded assets, e.g. "index.html?view=popover"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
};

struct MenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The run events the program looks at; every other one arrives as Other.
struct RunEvent {
  enum class Kind { ExitRequested, CloseRequested, Ready, Other };
  Kind kind = Kind::Other;
  int exit_code = 0;
  std::string label;  // CloseRequested: the window
  // CloseRequested and ExitRequested: keeps the window open or the loop running.
  std::function<void()> prevent;
};

// The answer to one page command. Exactly one of ok/error takes effect; later calls are ignored.
// Thread: any (internally locked), so a reply may come from another thread after the handler
// returned.
class Reply {
 public:
  virtual ~Reply() = default;
  void ok(std::string json_text) { settle(true, std::move(json_text)); }
  // `json_value` is the JSON text of the error value; this program always sends a string.
  void error(std::string json_value) { settle(false, std::move(json_value)); }
  [[nodiscard]] bool settled() const;

 protected:
  virtual void deliver(bool ok, std::string json_text) = 0;

 private:
  void settle(bool ok, std::string json_text);
  mutable std::mutex mutex_;
  bool settled_ = false;
};
using ReplyHandle = std::shared_ptr<Reply>;

// The application handle. Thread: the event-loop (main) thread unless a method says otherwise.
// Window and icon operations return a failure when the window or icon is missing; callers drop it.
class App {
 public:
  virtual ~App() = default;

  // Any thread: runs `task` on the event loop later; never waits for it.
  virtual void post(std::function<void()> task) = 0;
  // Any thread: sends an event to every window's listeners, or to those of one window. Never
  // waits for the event loop; the delivery happens on it.
  virtual vexa::Status emit_all(std::string_view event, std::string payload_json) = 0;
  virtual vexa::Status emit_to(std::string_view label, std::string_view event,
                               std::string payload_json) = 0;
  // Any thread: ends the event loop with `code` after the exit-requested run event.
  virtual void request_exit(int code) = 0;

  virtual vexa::Status create_window(const WindowConfig& config) = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  // Any thread: these post themselves to the event loop when called elsewhere.
  virtual vexa::Status show_window(std::string_view label) = 0;
  virtual vexa::Status hide_window(std::string_view label) = 0;
  virtual vexa::Status focus_window(std::string_view label) = 0;
  virtual vexa::Result<bool> is_window_visible(std::string_view label) const = 0;
  // Whether the window is minimised; a backend that cannot tell fails.
  virtual vexa::Result<bool> is_window_minimized(std::string_view label) const {
    return vexa::fail("window state unknown: {}", label);
  }
  virtual vexa::Status set_window_min_size(std::string_view label, double width, double height) = 0;
  virtual vexa::Status set_window_size(std::string_view label, double width, double height) = 0;
  virtual vexa::Status center_window(std::string_view label) = 0;

  [[nodiscard]] virtual bool has_default_window_icon() const = 0;
  virtual vexa::Status create_tray(const TrayConfig& config) = 0;
  virtual vexa::Status set_tray_visible(std::string_view id, bool visible) = 0;

  // Long-lived states, one per type, registered before the event loop runs.
  // Any thread.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
      vexa::fatal("estado registrado dos veces");
  }
  // Any thread. A state that was never registered is a broken invariant.
  template <class T>
  T& state() const {
    std::lock_guard lock(states_mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) vexa::fatal("estado no registrado");
    return *std::any_cast<const std::shared_ptr<T>&>(found->second);
  }
  template <class T>
  [[nodiscard]] bool has_state() const {
    std::lock_guard lock(states_mutex_);
    return states_.contains(std::type_index(typeid(T)));
  }

 private:
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

// The hooks the program hands to the shell before the loop starts.
struct Handlers {
  // A page command: name, argument JSON text, the calling window's label, the reply. Returns
  // false for a name it does not know; the shell then replies "Command {} not found".
  std::function<bool(App&, std::string_view command, std::string_view args_json,
                     std::string_view window, ReplyHandle reply)>
      invoke;
  // Runs once when the loop is ready and the context's windows exist. A failure ends the program.
  std::function<vexa::Status(App&)> setup;
  std::function<void(App&, RunEvent&)> on_run_event;
  std::function<void(App&, std::string_view menu_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_tray_icon_event;
  // A second start of the program: its arguments and working folder.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Hands an address the opener accepted to the system; none: the system's default handler.
  std::function<vexa::Status(std::string_view url)> open_url;
};

// The error text the shell answers for an unknown command.
[[nodiscard]] std::string command_not_found(std::string_view command);

}  // namespace webshell
