/*
 * Implements App on a single-instance GtkApplication with WebKitGTK views. The constructor wires
 * the window registry's close and message hooks to this object and the bridge router, then
 * connects startup and command-line; run passes the process's own argv to g_application_run.
 * Startup builds the web context, the first local command line starts the primary (windows, setup,
 * then Ready), and a remote one goes to on_second_instance. Calls from other threads are posted
 * with post_to_main while queries refuse them, and exit_now is the path that ends the loop for
 * request_exit and for the signal handlers.
 */
#include "gtk/gtk_shell.h"

#include <csignal>

#include <fmt/format.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "gtk/main_loop.h"
#include "gtk/script_reply.h"
#include "vexa/base/env.h"
#include "vexa/base/fatal.h"
#include "vexa/base/log.h"

namespace webshell::gtk {
namespace {

// Reads the bytes as 8-bit RGBA with alpha, kIconSide pixels square and a row stride of kIconSide
// * 4 bytes; any other byte count gives a null icon, which has_default_window_icon then reports as
// false.
GdkPixbuf* icon_pixbuf(const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != kIconBytes) return nullptr;
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                   kIconSide * 4);
}

// The process's own arguments, so that a second start hands them to the first.
std::vector<std::string> own_arguments() {
  gchar* raw = nullptr;
  gsize length = 0;
  // On a read failure the list is empty and run passes argc 0.
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &length, nullptr)) return {};
  GCharPtr contents(raw);
  const std::string all(raw, length);
  std::vector<std::string> out;
  // Splits on NUL bytes: "app\0--x\0" gives "app" and "--x", and the loop ends because start then
  // equals the size. Without a final NUL, find returns npos, substr takes the rest and the break
  // stops the loop.
  for (size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

constexpr std::string_view kLogTarget = "webshell::gtk";

}  // namespace

// The message hook names bridge_, which is constructed after windows_ in declaration order; the
// hook runs only when a page posts a message, after construction has finished.
GtkShell::GtkShell(Context context, Handlers handlers)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      main_thread_(std::this_thread::get_id()),
      icon_(icon_pixbuf(context_.default_window_icon)),
      assets_(context_),
      windows_(WindowRegistry::Hooks{
          [this](const std::string& label) { return close_requested(label); },
          [this](const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply) {
            // The pages outlive the loop's end; a call after the exit clean-up would start
            // again what it stopped, so it is refused.
            if (quitting_) {
              // The refusal is a JSON string, so the page's promise settles with ok false.
              answer_now(reply, jsc_value_get_context(message), false,
                         nlohmann::json("la aplicación se cierra").dump());
              return;
            }
            bridge_.route(label, message, reply);
          }}),
      bridge_(*this, handlers_, context_.capability, windows_) {
  // With G_APPLICATION_HANDLES_COMMAND_LINE every start, the first included, goes through
  // on_command_line instead of activate, and a second process with the same identifier forwards
  // its command line to the running one.
  application_.reset(gtk_application_new(context_.identifier.c_str(),
                                         G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(application_.get(), "startup", G_CALLBACK(&GtkShell::on_startup), this);
  g_signal_connect(application_.get(), "command-line", G_CALLBACK(&GtkShell::on_command_line),
                   this);
}

GtkShell::~GtkShell() {
  // The signal sources carry pointers to this shell, so they go first; then the startup and
  // command-line handlers that take this as user data are disconnected.
  stop_quitting_on_signals();
  g_signal_handlers_disconnect_by_data(application_.get(), this);
}

int GtkShell::run() {
  // argv points into these strings, so they must outlive g_application_run; the vector ends with a
  // null entry as a C argv does.
  const auto arguments = own_arguments();
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(application_.get()),
                                       static_cast<int>(arguments.size()), argv.data());
  // No loop runs them now: a signal while the program winds down ends it as it would any other.
  stop_quitting_on_signals();
  // The primary ends with the code of its exit; a second start with the primary's answer.
  return started_ ? exit_code_ : status;
}

// Emitted once, in the primary only, before its command line, so web_context_ exists by the time
// start_primary creates windows.
void GtkShell::on_startup(GApplication* /*application*/, gpointer self) {
  static_cast<GtkShell*>(self)->start_web_context();
}

int GtkShell::on_command_line(GApplication* /*application*/,
                              GApplicationCommandLine* command_line, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  // A local command line is the primary's own start; started_ keeps a repeat from creating the
  // windows twice.
  if (!g_application_command_line_get_is_remote(command_line)) {
    if (!shell.started_) shell.start_primary();
    return 0;
  }
  int argc = 0;
  GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0], so the handler sees only the arguments.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  // The 0 returned below becomes the second process's status, which run returns there since
  // started_ stays false in that process.
  if (shell.handlers_.on_second_instance)
    shell.handlers_.on_second_instance(shell, std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

void GtkShell::start_web_context() {
  GObjectPtr<WebKitWebsiteDataManager> data;
  // With no local data directory the profile is ephemeral and the page's storage is lost at exit;
  // otherwise it lands under <local>/<identifier>/webview/data and /cache.
  if (const auto local = vexa::env::local_app_data()) {
    // The page's local storage lives with the application's other local data.
    const auto base = *local / context_.identifier / "webview";
    data.reset(webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(),
                                               nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  // The asset scheme is installed on this context before any view is created from it.
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  assets_.install(web_context_.get());
}

void GtkShell::start_primary() {
  started_ = true;
  // The program lives in the notification area: the loop runs on with every window hidden.
  g_application_hold(G_APPLICATION(application_.get()));
  quit_on_signals();
  // A window that fails to build or a failing setup ends the process through vexa::fatal, so Ready
  // is sent only after all of them succeed.
  for (const auto& config : context_.windows)
    if (auto created = create_window(config); !created) vexa::fatal(created.error());
  if (handlers_.setup)
    if (auto done = handlers_.setup(*this); !done) vexa::fatal(done.error());
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  run_event(ready);
}

void GtkShell::quit_on_signals() {
  // Where there is no notification area a signal is the only way to quit: it quits as the menu's
  // Quit does. GLib's own handler only wakes the loop, which then runs the exit.
  struct Quit {
    GtkShell* shell;
    int number;
    const char* name;
  };
  // Each source gets its own heap copy of Quit, deleted by the destroy notify when the source is
  // removed.
  for (const Quit quit : {Quit{this, SIGTERM, "SIGTERM"}, Quit{this, SIGINT, "SIGINT"}}) {
    signal_sources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, quit.number,
        [](gpointer data) -> gboolean {
          const auto& signalled = *static_cast<const Quit*>(data);
          vexa::log::info(kLogTarget, "{}: la aplicación se cierra", signalled.name);
          signalled.shell->exit_now(0);
          // The source stays installed: a later signal calls exit_now again, which does nothing
          // once quitting_ is set and retries the exit if a handler prevented it.
          return G_SOURCE_CONTINUE;
        },
        new Quit(quit), [](gpointer data) { delete static_cast<Quit*>(data); }));
  }
}

void GtkShell::stop_quitting_on_signals() {
  for (const guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
}

void GtkShell::run_event(RunEvent& event) {
  if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
}

bool GtkShell::close_requested(const std::string& label) {
  // prevent sets a local flag captured by reference, so it only counts while run_event is running;
  // true means a handler kept the window open.
  bool prevented = false;
  RunEvent event;
  event.kind = RunEvent::Kind::CloseRequested;
  event.label = label;
  event.prevent = [&prevented] { prevented = true; };
  run_event(event);
  return prevented;
}

void GtkShell::exit_now(int code) {
  // Once the exit has begun, later calls return at once and raise no further ExitRequested event.
  if (quitting_) return;
  bool prevented = false;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.exit_code = code;
  event.prevent = [&prevented] { prevented = true; };
  run_event(event);
  if (prevented) return;
  // From here the message hook refuses every page call.
  quitting_ = true;
  exit_code_ = code;
  // The tray icon is destroyed and each window hidden before the loop quits; the windows
  // themselves are not destroyed here.
  tray_.reset();
  for (ShellWindow* window : windows_.all()) window->hide();
  // Balances the hold taken in start_primary; a second start never held one, so it must not
  // release.
  if (started_) g_application_release(G_APPLICATION(application_.get()));
  g_application_quit(G_APPLICATION(application_.get()));
}

void GtkShell::post(std::function<void()> task) { post_to_main(std::move(task)); }

vexa::Status GtkShell::emit_all(std::string_view event, std::string payload_json) {
  // Name and payload are copied into the task because the caller's view of them may not outlive
  // the post; delivery happens on a later loop turn, to every window existing then, even when
  // called on the main thread.
  post_to_main([this, name = std::string(event), payload = std::move(payload_json)] {
    for (ShellWindow* window : windows_.all()) window->deliver_event(name, payload);
  });
  return {};
}

vexa::Status GtkShell::emit_to(std::string_view label, std::string_view event,
                               std::string payload_json) {
  // Only a main-thread call after the primary start can check the label now; otherwise the task
  // checks at delivery and silently drops the event if the window is gone.
  if (on_main_thread() && started_ && windows_.find(label) == nullptr)
    return vexa::fail("window not found: {}", label);
  post_to_main([this, target = std::string(label), name = std::string(event),
                payload = std::move(payload_json)] {
    if (ShellWindow* window = windows_.find(target)) window->deliver_event(name, payload);
  });
  return {};
}

void GtkShell::request_exit(int code) {
  // Even on the main thread the exit waits for a later loop turn.
  post_to_main([this, code] { exit_now(code); });
}

vexa::Status GtkShell::create_window(const WindowConfig& config) {
  // Windows need web_context_, which exists only after startup, so a call before startup or from
  // another thread fails instead of being posted.
  if (!on_main_thread() || !web_context_)
    return vexa::fail("la ventana {} solo se crea en el bucle principal", config.label);
  return windows_.create(config, web_context_.get(), icon_.get());
}

bool GtkShell::has_window(std::string_view label) const { return windows_.find(label) != nullptr; }

vexa::Status GtkShell::on_window(std::string_view label,
                                 std::function<void(ShellWindow&)> operation) {
  // Off the main thread the result is always success: a missing window is found only when the task
  // runs, and then the operation is skipped.
  if (!on_main_thread()) {
    post_to_main([this, target = std::string(label), operation = std::move(operation)] {
      if (ShellWindow* window = windows_.find(target)) operation(*window);
    });
    return {};
  }
  ShellWindow* window = windows_.find(label);
  if (window == nullptr) return vexa::fail("window not found: {}", label);
  operation(*window);
  return {};
}

vexa::Status GtkShell::show_window(std::string_view label) {
  return on_window(label, [](ShellWindow& window) { window.show(); });
}

vexa::Status GtkShell::hide_window(std::string_view label) {
  return on_window(label, [](ShellWindow& window) { window.hide(); });
}

vexa::Status GtkShell::focus_window(std::string_view label) {
  return on_window(label, [](ShellWindow& window) { window.focus(); });
}

vexa::Result<bool> GtkShell::is_window_visible(std::string_view label) const {
  // A query needs its answer now and cannot be posted, so other threads get an error.
  if (!on_main_thread()) return vexa::fail("la visibilidad solo se consulta en el bucle principal");
  const ShellWindow* window = windows_.find(label);
  if (window == nullptr) return vexa::fail("window not found: {}", label);
  return window->visible();
}

vexa::Result<bool> GtkShell::is_window_minimized(std::string_view label) const {
  if (!on_main_thread()) return vexa::fail("el estado solo se consulta en el bucle principal");
  const ShellWindow* window = windows_.find(label);
  if (window == nullptr) return vexa::fail("window not found: {}", label);
  return window->minimized();
}

vexa::Status GtkShell::set_window_min_size(std::string_view label, double width, double height) {
  return on_window(label, [=](ShellWindow& window) { window.set_min_size(width, height); });
}

vexa::Status GtkShell::set_window_size(std::string_view label, double width, double height) {
  return on_window(label, [=](ShellWindow& window) { window.set_size(width, height); });
}

vexa::Status GtkShell::center_window(std::string_view label) {
  return on_window(label, [](ShellWindow& window) { window.center(); });
}

vexa::Status GtkShell::create_tray(const TrayConfig& config) {
  if (!on_main_thread()) return vexa::fail("el icono solo se crea en el bucle principal");
  // Only one tray icon can exist; a second create fails until exit_now drops the first.
  if (tray_) return vexa::fail("ya existe un icono del área de notificación");
  // The menu and icon callbacks check the matching handler for emptiness on every call before
  // forwarding.
  tray_ = std::make_unique<TrayIcon>(
      config, icon_.get(),
      [this](const std::string& id) {
        if (handlers_.on_menu_event) handlers_.on_menu_event(*this, id);
      },
      [this](const TrayIconEvent& event) {
        if (handlers_.on_tray_icon_event) handlers_.on_tray_icon_event(*this, event);
      });
  return {};
}

vexa::Status GtkShell::set_tray_visible(std::string_view id, bool visible) {
  if (!on_main_thread()) {
    post_to_main([this, target = std::string(id), visible] {
      // A posted change applies only if the current icon still has that id.
      if (tray_ && tray_->id() == target) tray_->set_visible(visible);
    });
    return {};
  }
  if (!tray_ || tray_->id() != id) return vexa::fail("icon not found: {}", id);
  tray_->set_visible(visible);
  return {};
}

void GtkShell::evaluate_for_tests(std::string_view label, std::string body,
                                  std::function<void(vexa::Result<std::string>)> done) {
  // The test helpers neither check the thread nor post, so they must be called on the main loop.
  ShellWindow* window = windows_.find(label);
  if (window == nullptr) {
    done(vexa::fail("window not found: {}", label));
    return;
  }
  window->evaluate(body, std::move(done));
}

vexa::Status GtkShell::close_window_for_tests(std::string_view label) {
  ShellWindow* window = windows_.find(label);
  if (window == nullptr) return vexa::fail("window not found: {}", label);
  // gtk_window_close emits delete-event, so this goes through close_requested as a user's close
  // would.
  gtk_window_close(window->window());
  return {};
}

}  // namespace webshell::gtk
