#include "gtk/window_registry.h"

#include "gtk/main_loop.h"

namespace webshell::gtk {

WindowRegistry::~WindowRegistry() = default;

vexa::Status WindowRegistry::create(const WindowConfig& config, WebKitWebContext* web_context,
                                    GdkPixbuf* icon) {
  if (windows_.contains(config.label))
    return vexa::fail("ya existe una ventana con la etiqueta {}", config.label);
  // Every window after the first shares the first one's web process, which spares the memory of
  // a process per window.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view();
  windows_.emplace(config.label,
                   std::make_unique<ShellWindow>(config, web_context, related, icon, *this));
  return {};
}

ShellWindow* WindowRegistry::find(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::vector<std::string> WindowRegistry::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

std::vector<ShellWindow*> WindowRegistry::all() const {
  std::vector<ShellWindow*> out;
  for (const auto& [label, window] : windows_) out.push_back(window.get());
  return out;
}

bool WindowRegistry::on_close_requested(const std::string& label) {
  return hooks_.close_requested && hooks_.close_requested(label);
}

void WindowRegistry::on_destroyed(const std::string& label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return;
  // The window's signal is still being emitted; its object goes on a later turn.
  std::shared_ptr<ShellWindow> gone(std::move(found->second));
  windows_.erase(found);
  post_to_main([gone] {});
}

void WindowRegistry::on_message(const std::string& label, JSCValue* message,
                                WebKitScriptMessageReply* reply) {
  if (hooks_.message) hooks_.message(label, message, reply);
}

}  // namespace webshell::gtk
