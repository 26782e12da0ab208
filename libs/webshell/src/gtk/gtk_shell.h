#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/asset_scheme.h"
#include "gtk/bridge_router.h"
#include "gtk/handles.h"
#include "gtk/tray_icon.h"
#include "gtk/window_registry.h"
#include "webshell/application.h"

namespace webshell::gtk {

// The shell on GTK 3 and WebKitGTK: a single-instance GtkApplication whose first start creates
// the context's windows and runs the setup, and whose later starts reach the running one.
// Thread: main, except where App says any thread.
class GtkShell final : public App {
 public:
  GtkShell(Context context, Handlers handlers);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the loop until an exit; the code given to request_exit, or the running instance's
  // answer in a second start.
  int run();

  void post(std::function<void()> task) override;
  vexa::Status emit_all(std::string_view event, std::string payload_json) override;
  vexa::Status emit_to(std::string_view label, std::string_view event,
                       std::string payload_json) override;
  void request_exit(int code) override;

  vexa::Status create_window(const WindowConfig& config) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  vexa::Status show_window(std::string_view label) override;
  vexa::Status hide_window(std::string_view label) override;
  vexa::Status focus_window(std::string_view label) override;
  vexa::Result<bool> is_window_visible(std::string_view label) const override;
  vexa::Result<bool> is_window_minimized(std::string_view label) const override;
  vexa::Status set_window_min_size(std::string_view label, double width, double height) override;
  vexa::Status set_window_size(std::string_view label, double width, double height) override;
  vexa::Status center_window(std::string_view label) override;

  [[nodiscard]] bool has_default_window_icon() const override { return icon_ != nullptr; }
  vexa::Status create_tray(const TrayConfig& config) override;
  vexa::Status set_tray_visible(std::string_view id, bool visible) override;

  void evaluate_for_tests(std::string_view label, std::string body,
                          std::function<void(vexa::Result<std::string>)> done);
  vexa::Status close_window_for_tests(std::string_view label);
  [[nodiscard]] TrayIcon* tray_for_tests() const { return tray_.get(); }

 private:
  static void on_startup(GApplication* application, gpointer self);
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  void start_web_context();
  void start_primary();
  // SIGTERM and SIGINT end the loop with 0 through the exit-requested run event, as
  // request_exit(0) does.
  void quit_on_signals();
  // Gives SIGTERM and SIGINT their default action back.
  void stop_quitting_on_signals();
  void exit_now(int code);
  bool close_requested(const std::string& label);
  void run_event(RunEvent& event);
  // Runs `operation` on the window now, or posts it when called off the main thread.
  vexa::Status on_window(std::string_view label, std::function<void(ShellWindow&)> operation);
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  Context context_;
  Handlers handlers_;
  std::thread::id main_thread_;
  GObjectPtr<GdkPixbuf> icon_;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebContext> web_context_;
  AssetScheme assets_;
  WindowRegistry windows_;
  BridgeRouter bridge_;
  std::unique_ptr<TrayIcon> tray_;
  std::vector<guint> signal_sources_;
  bool started_ = false;   // the first start: windows and setup done
  bool quitting_ = false;  // the loop is ending; later exit requests change nothing
  int exit_code_ = 0;
};

}  // namespace webshell::gtk
