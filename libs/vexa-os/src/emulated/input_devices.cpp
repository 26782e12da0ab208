/*
 * Emulates the input side of the Windows API: each SendInput batch is kept in a bounded history
 * and applied, under one mutex, to a pointer position, a button mask, a set of held keys, typed
 * text and wheel totals, which the getters copy out. The virtual screen is recomputed on every
 * call as the bounding box of the outputs attached to the desktop, so layout changes take effect
 * on the next call. A pointer listener set by the owner runs after any batch that moved the
 * pointer, once the lock is released.
 */
#include "vexa_os/emulated/input_devices.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vexa_os::emulated {
namespace {

// A normalised absolute coordinate (0..65535 over the virtual screen) in desktop pixels.
std::int32_t denormalise(std::int32_t value, std::int32_t origin, std::int32_t size) {
  // The span is size − 1 so that 65535 lands on the last pixel, and at least 1 for an empty
  // screen; e.g. size 1920 and value 32768 give 32768 × 1919 / 65535 ≈ 959.5, rounded to origin +
  // 960.
  const double span = std::max(size - 1, 1);
  return origin + static_cast<std::int32_t>(std::lround(value * span / 65535.0));
}

}  // namespace

InputDevices::InputDevices(DisplaySystem& displays, CallLog& calls)
    : displays_(displays), calls_(calls) {}

facade::RectL InputDevices::virtual_screen() const {
  // Only outputs attached to the desktop are merged; with none, the default-constructed RectL is
  // returned.
  bool any = false;
  facade::RectL box;
  for (std::uint32_t adapter = 0; displays_.enumerated_luid(adapter); ++adapter) {
    const auto outputs = displays_.outputs_of(adapter);
    if (!outputs) continue;
    for (const auto& output : *outputs) {
      if (!output.desc.attached_to_desktop) continue;
      const facade::RectL& r = output.desc.desktop_coordinates;
      if (!any) {
        box = r;
        any = true;
      } else {
        box.left = std::min(box.left, r.left);
        box.top = std::min(box.top, r.top);
        box.right = std::max(box.right, r.right);
        box.bottom = std::max(box.bottom, r.bottom);
      }
    }
  }
  return box;
}

std::int32_t InputDevices::get_system_metrics(int index) {
  // When calls_.enter answers true the call yields 0 without reading the screen.
  if (calls_.enter(Call::GetSystemMetrics, fmt::format("{}", index))) return 0;
  const facade::RectL screen = virtual_screen();
  switch (index) {
    case facade::kSmXVirtualScreen: return screen.left;
    case facade::kSmYVirtualScreen: return screen.top;
    case facade::kSmCxVirtualScreen: return screen.right - screen.left;
    case facade::kSmCyVirtualScreen: return screen.bottom - screen.top;
    default: return 0;
  }
}

std::uint32_t InputDevices::send_input(std::span<const facade::Input> inputs) {
  if (calls_.enter(Call::SendInput, fmt::format("{}", inputs.size()))) return 0;
  const facade::RectL screen = virtual_screen();
  bool moved = false;
  facade::PointL position;
  std::function<void(facade::PointL)> listener;
  {
    std::lock_guard lock(mutex_);
    batches_.emplace_back(inputs.begin(), inputs.end());
    // An empty batch counts as one input so that it also ages out of the history.
    kept_inputs_ += std::max<std::size_t>(inputs.size(), 1);
    // The oldest batches are dropped until the count is back within kKeptInputs, but the newest
    // batch always stays, even if it alone is larger.
    while (kept_inputs_ > kKeptInputs && batches_.size() > 1) {
      kept_inputs_ -= std::max<std::size_t>(batches_.front().size(), 1);
      batches_.pop_front();
    }
    for (const auto& input : inputs) {
      if (input.type == facade::kInputMouse) {
        apply_mouse(input, screen);
        moved = moved || (input.flags & facade::kMouseEventMove) != 0;
      } else {
        apply_keyboard(input);
      }
    }
    // The pointer and listener are copied so that the listener runs after the lock is released.
    position = pointer_;
    listener = pointer_listener_;
  }
  // Only mouse inputs with the move flag fire the listener; a batch of clicks or keys alone does
  // not.
  if (moved && listener) listener(position);
  return static_cast<std::uint32_t>(inputs.size());
}

void InputDevices::set_pointer_listener(std::function<void(facade::PointL)> listener) {
  std::lock_guard lock(mutex_);
  pointer_listener_ = std::move(listener);
}

void InputDevices::apply_mouse(const facade::Input& input, const facade::RectL& screen) {
  const std::uint32_t f = input.flags;
  if (f & facade::kMouseEventMove) {
    if (f & facade::kMouseEventAbsolute) {
      pointer_.x = denormalise(input.dx, screen.left, screen.right - screen.left);
      pointer_.y = denormalise(input.dy, screen.top, screen.bottom - screen.top);
    } else {
      pointer_.x += input.dx;
      pointer_.y += input.dy;
    }
    // The upper bound is never below the lower one, as std::clamp requires, even for an empty
    // screen box where right − 1 < left.
    pointer_.x = std::clamp(pointer_.x, screen.left, std::max(screen.left, screen.right - 1));
    pointer_.y = std::clamp(pointer_.y, screen.top, std::max(screen.top, screen.bottom - 1));
  }
  const auto x_bits = [&] {
    std::uint32_t bits = 0;
    if (input.mouse_data & facade::kXButton1) bits |= 8;
    if (input.mouse_data & facade::kXButton2) bits |= 16;
    return bits;
  };
  // Button mask bits: 1 left, 2 right, 4 middle, and 8 and 16 for the X buttons that mouse_data
  // selects.
  if (f & facade::kMouseEventLeftDown) buttons_ |= 1;
  if (f & facade::kMouseEventLeftUp) buttons_ &= ~1u;
  if (f & facade::kMouseEventRightDown) buttons_ |= 2;
  if (f & facade::kMouseEventRightUp) buttons_ &= ~2u;
  if (f & facade::kMouseEventMiddleDown) buttons_ |= 4;
  if (f & facade::kMouseEventMiddleUp) buttons_ &= ~4u;
  if (f & facade::kMouseEventXDown) buttons_ |= x_bits();
  if (f & facade::kMouseEventXUp) buttons_ &= ~x_bits();
  if (f & facade::kMouseEventWheel) vertical_wheel_ += input.mouse_data;
  if (f & facade::kMouseEventHWheel) horizontal_wheel_ += input.mouse_data;
}

void InputDevices::apply_keyboard(const facade::Input& input) {
  const bool up = (input.flags & facade::kKeyEventKeyUp) != 0;
  if (input.flags & facade::kKeyEventUnicode) {
    if (!up) {
      // Once typed_ holds kKeptTyped units, its older half is dropped before the new one is
      // appended.
      if (typed_.size() == kKeptTyped) typed_.erase(0, kKeptTyped / 2);
      typed_.push_back(static_cast<char16_t>(input.scan));
    }
    return;
  }
  // Virtual keys are stored above 0xFFFF so they cannot collide with scan codes, which stay at or
  // below 0xE0FF; e.g. vk 0x41 becomes 0x10041, while extended scan 0x1D becomes 0xE01D.
  std::uint32_t key = 0x10000u + input.vk;
  if (input.flags & facade::kKeyEventScanCode) {
    key = input.scan & 0xFFu;
    if (input.flags & facade::kKeyEventExtendedKey) key |= 0xE000u;
  }
  if (up) {
    keys_.erase(key);
  } else {
    keys_.insert(key);
  }
}

facade::PointL InputDevices::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::uint32_t InputDevices::buttons() const {
  std::lock_guard lock(mutex_);
  return buttons_;
}

std::set<std::uint32_t> InputDevices::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::u16string InputDevices::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

std::int64_t InputDevices::vertical_wheel() const {
  std::lock_guard lock(mutex_);
  return vertical_wheel_;
}

std::int64_t InputDevices::horizontal_wheel() const {
  std::lock_guard lock(mutex_);
  return horizontal_wheel_;
}

std::vector<std::vector<facade::Input>> InputDevices::batches() const {
  std::lock_guard lock(mutex_);
  return {batches_.begin(), batches_.end()};
}

void InputDevices::clear_batches() {
  std::lock_guard lock(mutex_);
  batches_.clear();
  // The count is reset together with the history so that later trimming starts from zero.
  kept_inputs_ = 0;
}

}  // namespace vexa_os::emulated
