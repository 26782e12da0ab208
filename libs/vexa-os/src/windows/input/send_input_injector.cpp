#include "windows/input/send_input_injector.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "windows/input/key_code_table.h"
#include "windows/input/pointer.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::input {
namespace {

std::uint32_t bit(PointerButton button) { return 1u << static_cast<unsigned>(button); }

// The key input for a scan code. Pause has no scan code that SendInput can carry (its make code
// starts with 0xE1, and its second byte alone is Left Ctrl), so it goes as the virtual key.
facade::Input key_input(std::uint16_t scan, bool pressed) {
  const std::uint32_t up = pressed ? 0 : facade::kKeyEventKeyUp;
  if (scan == kPauseScanCode) return facade::Input::keyboard(facade::kVkPause, 0x45, up);
  std::uint32_t flags = facade::kKeyEventScanCode | up;
  if ((scan >> 8) == 0xE0) flags |= facade::kKeyEventExtendedKey;
  return facade::Input::keyboard(0, static_cast<std::uint16_t>(scan & 0xFF), flags);
}

facade::Input button_input(PointerButton button, bool pressed) {
  using facade::Input;
  switch (button) {
    case PointerButton::Left:
      return Input::mouse(0, 0, 0, pressed ? facade::kMouseEventLeftDown : facade::kMouseEventLeftUp);
    case PointerButton::Right:
      return Input::mouse(0, 0, 0,
                          pressed ? facade::kMouseEventRightDown : facade::kMouseEventRightUp);
    case PointerButton::Middle:
      return Input::mouse(0, 0, 0,
                          pressed ? facade::kMouseEventMiddleDown : facade::kMouseEventMiddleUp);
    case PointerButton::X1:
      return Input::mouse(0, 0, facade::kXButton1,
                          pressed ? facade::kMouseEventXDown : facade::kMouseEventXUp);
    case PointerButton::X2:
      return Input::mouse(0, 0, facade::kXButton2,
                          pressed ? facade::kMouseEventXDown : facade::kMouseEventXUp);
  }
  return Input::mouse(0, 0, 0, 0);
}

}  // namespace

SendInputInjector::SendInputInjector(facade::DisplayApi& display, facade::InputApi& input,
                                     std::shared_ptr<InputState> state)
    : display_(display), input_(input), state_(std::move(state)) {}

void SendInputInjector::pointer_move(std::uint32_t display, float x, float y) {
  if (const auto move = absolute_pointer_input(display_, input_, display, x, y)) {
    input_.send_input(std::span(&*move, 1));
  }
}

void SendInputInjector::pointer_button(std::uint32_t display, float x, float y,
                                       PointerButton button, bool pressed) {
  {
    std::lock_guard lock(state_->mutex);
    if (pressed) {
      state_->held_buttons |= bit(button);
    } else {
      state_->held_buttons &= ~bit(button);
    }
  }
  std::vector<facade::Input> inputs;
  if (const auto move = absolute_pointer_input(display_, input_, display, x, y)) {
    inputs.push_back(*move);
  }
  inputs.push_back(button_input(button, pressed));
  input_.send_input(inputs);
}

void SendInputInjector::pointer_wheel(std::uint32_t display, float x, float y, float dx,
                                      float dy, bool fine) {
  const float unit = fine ? 3.0f : 120.0f;
  std::vector<facade::Input> inputs;
  if (const auto move = absolute_pointer_input(display_, input_, display, x, y)) {
    inputs.push_back(*move);
  }
  // NaN compares unequal to 0 and converts to an amount of 0.
  if (dy != 0.0f) {
    inputs.push_back(facade::Input::mouse(0, 0, truncate_to_i32(dy * unit),
                                          facade::kMouseEventWheel));
  }
  if (dx != 0.0f) {
    inputs.push_back(facade::Input::mouse(0, 0, truncate_to_i32(-dx * unit),
                                          facade::kMouseEventHWheel));
  }
  input_.send_input(inputs);
}

bool SendInputInjector::send_key(std::uint16_t usage, bool pressed) {
  const auto scan = scan_code(usage);
  if (!scan || *scan == kNoScanCode) return false;
  {
    std::lock_guard lock(state_->mutex);
    auto& keys = state_->held_keys;
    if (pressed) {
      if (std::find(keys.begin(), keys.end(), usage) == keys.end()) keys.push_back(usage);
    } else {
      std::erase(keys, usage);
    }
  }
  const facade::Input key = key_input(*scan, pressed);
  input_.send_input(std::span(&key, 1));
  return true;
}

void SendInputInjector::type_text(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  if (units.empty()) return;
  std::vector<facade::Input> inputs;
  inputs.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    const auto scan = static_cast<std::uint16_t>(unit);
    inputs.push_back(facade::Input::keyboard(0, scan, facade::kKeyEventUnicode));
    inputs.push_back(
        facade::Input::keyboard(0, scan, facade::kKeyEventUnicode | facade::kKeyEventKeyUp));
  }
  input_.send_input(inputs);
}

void SendInputInjector::release_all() {
  std::vector<std::uint16_t> keys;
  std::uint32_t buttons = 0;
  {
    std::lock_guard lock(state_->mutex);
    keys = std::exchange(state_->held_keys, {});
    buttons = std::exchange(state_->held_buttons, 0);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    const auto scan = scan_code(*it);
    if (!scan || *scan == kNoScanCode) continue;
    const facade::Input up = key_input(*scan, false);
    input_.send_input(std::span(&up, 1));
  }
  // Side buttons too: a held X button would otherwise stay down after the session.
  for (const PointerButton button : {PointerButton::Left, PointerButton::Right,
                                     PointerButton::Middle, PointerButton::X1, PointerButton::X2}) {
    if ((buttons & bit(button)) == 0) continue;
    const facade::Input up = button_input(button, false);
    input_.send_input(std::span(&up, 1));
  }
}

}  // namespace vexa_os::windows::input
