#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/window.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// The top-level windows of the emulated desktop, each with its visibility and placement.
class DesktopWindows final : public facade::WindowApi {
 public:
  explicit DesktopWindows(CallLog& calls);

  // Opens a window with this normal position; answers its handle.
  facade::WindowHandle open(facade::RectL normal_position, bool visible = true);
  [[nodiscard]] std::optional<facade::WindowPlacement> placement(facade::WindowHandle window) const;

  // --- facade::WindowApi ---
  bool enum_windows(const std::function<bool(facade::WindowHandle)>& each) override;
  [[nodiscard]] bool is_window_visible(facade::WindowHandle window) override;
  [[nodiscard]] std::optional<facade::WindowPlacement> get_window_placement(
      facade::WindowHandle window) override;
  bool set_window_placement(facade::WindowHandle window,
                            const facade::WindowPlacement& placement) override;

 private:
  struct Window {
    facade::WindowHandle handle = 0;
    bool visible = true;
    facade::WindowPlacement placement;
  };

  CallLog& calls_;
  mutable std::mutex mutex_;
  std::vector<Window> windows_;
  facade::WindowHandle next_ = 0x10010;
};

}  // namespace vexa_os::emulated
