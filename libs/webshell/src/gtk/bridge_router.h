#pragma once

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "gtk/window_registry.h"
#include "webshell/application.h"

namespace webshell::gtk {

// Answers the page's bridge messages: the application's commands go to the invoke handler;
// the shell's own operations are checked against the window's grants first.
// Thread: main.
class BridgeRouter {
 public:
  // `app`, `handlers`, `capability` and `windows` outlive the router.
  BridgeRouter(App& app, const Handlers& handlers, const Capability& capability,
               const WindowRegistry& windows)
      : app_(app), handlers_(handlers), capability_(capability), windows_(windows) {}

  void route(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply);

 private:
  void invoke(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply);
  // The JSON answer of a granted operation, or its error text.
  vexa::Result<std::string> operate(const std::string& label, const std::string& operation,
                                    JSCValue* message);
  vexa::Status open_url(const std::string& url);

  App& app_;
  const Handlers& handlers_;
  const Capability& capability_;
  const WindowRegistry& windows_;
};

}  // namespace webshell::gtk
