#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gtk/shell_window.h"
#include "vexa/base/result.h"

namespace webshell::gtk {

// The open windows by label. A destroyed window leaves the registry at once and its object is
// dropped on a later turn of the loop.
// Thread: main.
class WindowRegistry final : public ShellWindow::Delegate {
 public:
  struct Hooks {
    std::function<bool(const std::string& label)> close_requested;  // true keeps it open
    std::function<void(const std::string& label, JSCValue* message,
                       WebKitScriptMessageReply* reply)>
        message;
  };

  explicit WindowRegistry(Hooks hooks) : hooks_(std::move(hooks)) {}
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;
  ~WindowRegistry();

  vexa::Status create(const WindowConfig& config, WebKitWebContext* web_context,
                      GdkPixbuf* icon);
  [[nodiscard]] ShellWindow* find(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> labels() const;
  [[nodiscard]] std::vector<ShellWindow*> all() const;

  bool on_close_requested(const std::string& label) override;
  void on_destroyed(const std::string& label) override;
  void on_message(const std::string& label, JSCValue* message,
                  WebKitScriptMessageReply* reply) override;

 private:
  Hooks hooks_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
};

}  // namespace webshell::gtk
