/*
 * Builds one toplevel GTK window holding a WebKit view with the bridge script injected, answering
 * script messages only from pages at the app's address. GTK and WebKit signals enter through free
 * functions that reach the window's private state via ShellWindowAccess and report messages, close
 * requests and destruction to the Delegate. on_decide_policy filters navigation and new-window
 * requests. The remaining methods are thin main-thread wrappers over GTK calls; events reach the
 * page through a fixed function body with arguments, and test evaluation returns its result as
 * JSON text.
 */
#include "gtk/shell_window.h"

#include <cmath>
#include <memory>

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "gtk/bridge_script.h"
#include "gtk/script_reply.h"
#include "page_origin.h"

namespace webshell::gtk {
namespace {

// Rounds half away from zero: 799.5 becomes 800 and 0.4 becomes 0.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// An X server without direct rendering (Xvfb, a remote display) composites in software, where
// WebKit's accelerated compositing redraws the whole window every frame of an animation and costs
// far more than it saves. Thread: the main loop's.
bool without_direct_rendering() {
  // Computed on the first call and kept for the rest of the process.
  static const bool answer = [] {
    GdkDisplay* display = gdk_display_get_default();
    // Without a display, or on a non-X11 one, the answer is false and WebKit keeps its own
    // acceleration policy.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    int opcode = 0;
    int event = 0;
    int error = 0;
    // A display without the DRI3 extension counts as having no direct rendering.
    return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event,
                           &error) == False;
  }();
  return answer;
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*self*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are the opener's business (the bridge script hands it the links).
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Responses and other decision types go to WebKit's default handling by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE lets WebKit go ahead; any other address, or none, is ignored, so the view never leaves
  // the app's pages.
  if (uri != nullptr && is_app_address(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only the app's own page reaches the delegate; anything else is refused here.
gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self);

// Declared here and defined after ShellWindowAccess, which they call.
gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self);
void on_destroy(GtkWidget* /*widget*/, gpointer self);

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the callback allocated in evaluate, so it is freed on every path.
  std::unique_ptr<std::function<void(vexa::Result<std::string>)>> done(
      static_cast<std::function<void(vexa::Result<std::string>)>*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);
  if (error) {
    (*done)(vexa::fail("{}", error->message));
    return;
  }
  // A missing value, or one with no JSON form, is reported as the text null.
  GCharPtr json(value ? jsc_value_to_json(value.get(), 0) : nullptr);
  (*done)(std::string(json ? json.get() : "null"));
}

}  // namespace

// The single route by which the C signal callbacks reach ShellWindow's view_, label_, delegate_
// and destroyed_.
class ShellWindowAccess {
 public:
  static gboolean message(ShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    // The check uses the view's address at the moment the message arrives.
    const char* uri = webkit_web_view_get_uri(window.view_);
    if (uri == nullptr || !is_app_address(uri)) {
      answer_now(reply, jsc_value_get_context(message), false,
                 nlohmann::json("solo la página de la aplicación puede llamar al shell").dump());
      // TRUE tells WebKit the message is taken care of here: answered now when refused, or handed
      // with its reply to the delegate.
      return TRUE;
    }
    window.delegate_.on_message(window.label_, message, reply);
    return TRUE;
  }
  static gboolean close_requested(ShellWindow& window) {
    // TRUE from delete-event stops GTK's default handling, so a prevented close keeps the window;
    // FALSE lets GTK destroy it.
    return window.delegate_.on_close_requested(window.label_) ? TRUE : FALSE;
  }
  static void destroyed(ShellWindow& window) {
    // Set before the delegate runs so that the destructor skips gtk_widget_destroy on a widget GTK
    // has already destroyed.
    window.destroyed_ = true;
    window.delegate_.on_destroyed(window.label_);
  }
};

namespace {

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self) {
  return ShellWindowAccess::message(*static_cast<ShellWindow*>(self), message, reply);
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  return ShellWindowAccess::close_requested(*static_cast<ShellWindow*>(self));
}

void on_destroy(GtkWidget* /*widget*/, gpointer self) {
  ShellWindowAccess::destroyed(*static_cast<ShellWindow*>(self));
}

}  // namespace

ShellWindow::ShellWindow(const WindowConfig& config, WebKitWebContext* web_context,
                         WebKitWebView* related, GdkPixbuf* icon, Delegate& delegate)
    : label_(config.label), resizable_(config.resizable), delegate_(delegate) {
  // The view is built first because the container and apply both use view_.
  build_view(web_context, related);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  apply(config, icon);
  // Connected before the page starts loading, so a close or destroy at any later point reaches the
  // delegate.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  webkit_web_view_load_uri(view_, page_address(config.url).c_str());
  // The view is shown on its own, so it is drawn whenever the window is shown later, including
  // windows created hidden.
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
}

ShellWindow::~ShellWindow() {
  // The content manager is a separate object from the window, so its handler is cut even when the
  // window is already destroyed.
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  // After destroy, window_ no longer refers to a live widget and must not be touched.
  if (destroyed_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void ShellWindow::build_view(WebKitWebContext* web_context, WebKitWebView* related) {
  content_.reset(webkit_user_content_manager_new());
  const std::string source(bridge_script());
  // Injected into the top frame only, so subframes never get window.__VEXA_SHELL__.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  // The content manager holds its own reference, so this one is dropped.
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  // The null world name registers the handler in the default world, the one the page's own scripts
  // run in.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  // The detailed signal name limits this handler to messages sent to kMessageHandler.
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);

  // A related view takes its web context (and process) from the view it is related to.
  view_ = related != nullptr
              ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_.get(), nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  const std::string agent(kUserAgent);
  webkit_settings_set_user_agent(settings, agent.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (without_direct_rendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
}

void ShellWindow::apply(const WindowConfig& config, GdkPixbuf* icon) {
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, pixels(config.width), pixels(config.height));
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
  // A fixed-size window gets a size request that pins the view at the configured size; a resizable
  // one gets a minimum only when one is given, with a missing side becoming 0.
  if (!config.resizable) {
    // A fixed-size GTK window takes its child's request as its size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), pixels(config.width), pixels(config.height));
  } else if (config.min_width || config.min_height) {
    set_min_size(config.min_width.value_or(0), config.min_height.value_or(0));
  }
  gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar ? TRUE : FALSE);
  // skip_taskbar hides the window from both the taskbar and the pager.
  gtk_window_set_skip_pager_hint(window_, config.skip_taskbar ? TRUE : FALSE);
  // Sets only the initial placement; center() moves a window that already exists.
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (icon != nullptr) gtk_window_set_icon(window_, icon);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // Without a visual with alpha (no compositing) the window stays opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    // A fully clear view background lets the alpha visual show through wherever the page draws
    // nothing.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
}

void ShellWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void ShellWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void ShellWindow::focus() { gtk_window_present(window_); }

bool ShellWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE; }

bool ShellWindow::minimized() const {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realized has no GdkWindow and counts as not minimized.
  return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void ShellWindow::set_min_size(double width, double height) {
  // The minimum is a size request on the view, so it replaces any fixed size request set in apply.
  gtk_widget_set_size_request(GTK_WIDGET(view_), pixels(width), pixels(height));
}

void ShellWindow::set_size(double width, double height) {
  // A fixed-size window takes its child's request as its size, so the request changes first; the
  // resize alone would be overridden.
  if (!resizable_)
    gtk_widget_set_size_request(GTK_WIDGET(view_), pixels(width), pixels(height));
  gtk_window_resize(window_, pixels(width), pixels(height));
}

void ShellWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  // Uses the monitor holding the window once it is realized, else the primary monitor, else
  // monitor 0; with none the window stays where it is.
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  // Example: a work area at x 0 with width 1920 and a window 800 wide gives x = (1920 - 800) / 2 =
  // 560; integer division drops any half pixel.
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void ShellWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Starts a window-manager move from the pointer's current position with the primary button, as
  // if the user had pressed there.
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void ShellWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

void ShellWindow::deliver_event(std::string_view event, const std::string& payload_json) {
  const std::string name(event);
  // A GVariant string must be valid UTF-8, so an event that is not is dropped with no error.
  if (!g_utf8_validate(name.c_str(), -1, nullptr) ||
      !g_utf8_validate(payload_json.c_str(), -1, nullptr))
    return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The floating vardict is consumed by the call, and its two entries arrive as the body's event
  // and payload arguments; with no callback the result is neither awaited nor checked.
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::evaluate(const std::string& body,
                           std::function<void(vexa::Result<std::string>)> done) {
  // Freed by on_evaluated, which takes it back when the call completes.
  auto* owned = new std::function<void(vexa::Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(),
                                                 static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_evaluated, owned);
}

}  // namespace webshell::gtk
