/*
 * Keeps the emulated desktop's top-level windows in one list guarded by a mutex. open() adds a
 * window with a fresh handle, and the Win32-style calls read or replace its placement. The calls
 * that stand for real API calls go through the call log first. When the test made such a call
 * fail, it answers failure without touching the list. placement() and is_window_visible() are not
 * logged.
 */
#include "vexa_os/emulated/desktop_windows.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexa_os::emulated {

DesktopWindows::DesktopWindows(CallLog& calls) : calls_(calls) {}

facade::WindowHandle DesktopWindows::open(facade::RectL normal_position, bool visible) {
  std::lock_guard lock(mutex_);
  Window window{.handle = next_, .visible = visible};
  // Handles step by 0x10 from next_, so each window opened gets a handle of its own.
  next_ += 0x10;
  window.placement.normal_position = normal_position;
  windows_.push_back(window);
  return window.handle;
}

std::optional<facade::WindowPlacement> DesktopWindows::placement(
    facade::WindowHandle handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.handle == handle) return window.placement;
  }
  return std::nullopt;
}

bool DesktopWindows::enum_windows(const std::function<bool(facade::WindowHandle)>& each) {
  if (calls_.enter(Call::EnumWindows)) return false;
  // The walk goes over a snapshot of the handles, so windows the callback opens or changes do not
  // alter it.
  std::vector<facade::WindowHandle> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) handles.push_back(window.handle);
  }
  // The callback may call back into the windows, so the lock is not held around it.
  for (const auto handle : handles) {
    if (!each(handle)) break;
  }
  return true;
}

bool DesktopWindows::is_window_visible(facade::WindowHandle handle) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.handle == handle) return window.visible;
  }
  // An unknown handle counts as hidden.
  return false;
}

std::optional<facade::WindowPlacement> DesktopWindows::get_window_placement(
    facade::WindowHandle handle) {
  if (calls_.enter(Call::GetWindowPlacement, fmt::format("{:X}", handle))) return std::nullopt;
  return placement(handle);
}

bool DesktopWindows::set_window_placement(facade::WindowHandle handle,
                                          const facade::WindowPlacement& placement) {
  const auto& r = placement.normal_position;
  if (calls_.enter(Call::SetWindowPlacement,
                   fmt::format("{:X} {},{},{},{}", handle, r.left, r.top, r.right, r.bottom))) {
    return false;
  }
  std::lock_guard lock(mutex_);
  for (auto& window : windows_) {
    if (window.handle == handle) {
      // The whole placement is replaced, not only the normal position that was logged.
      window.placement = placement;
      return true;
    }
  }
  return false;
}

}  // namespace vexa_os::emulated
