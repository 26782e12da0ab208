#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/handles.h"
#include "vexa/base/result.h"
#include "webshell/app.h"

namespace webshell::gtk {

// One top-level window holding the page in its own webview, with its own content manager so
// that every bridge message is known to come from this window.
// Thread: main.
class ShellWindow {
 public:
  class Delegate {
   public:
    // The user or the system asks to close the window; true keeps it open.
    virtual bool on_close_requested(const std::string& label) = 0;
    // The window is gone; the delegate drops this object later, never during the call.
    virtual void on_destroyed(const std::string& label) = 0;
    // A bridge message; the delegate answers `reply` now or later.
    virtual void on_message(const std::string& label, JSCValue* message,
                            WebKitScriptMessageReply* reply) = 0;

   protected:
    ~Delegate() = default;
  };

  // `delegate` and `web_context` outlive the window. `icon` may be null.
  // `related`, when given, is a view whose web process the new view shares.
  ShellWindow(const WindowConfig& config, WebKitWebContext* web_context, WebKitWebView* related,
              GdkPixbuf* icon,
              Delegate& delegate);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] GtkWindow* window() const { return window_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }

  void show();
  void hide();
  void focus();
  [[nodiscard]] bool visible() const;
  [[nodiscard]] bool minimized() const;
  void set_min_size(double width, double height);
  void set_size(double width, double height);
  void center();
  // Starts moving the window with the pointer, as a press on a title bar does.
  void start_dragging();
  void toggle_maximize();

  // Hands one event to the page's listeners; `payload_json` travels as a string argument.
  void deliver_event(std::string_view event, const std::string& payload_json);
  // Runs `body` as an async function in the page and gives its JSON result.
  void evaluate(const std::string& body, std::function<void(vexa::Result<std::string>)> done);

 private:
  friend class ShellWindowAccess;
  void build_view(WebKitWebContext* web_context, WebKitWebView* related);
  void apply(const WindowConfig& config, GdkPixbuf* icon);

  std::string label_;
  bool resizable_ = true;
  Delegate& delegate_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  bool destroyed_ = false;
};

}  // namespace webshell::gtk
