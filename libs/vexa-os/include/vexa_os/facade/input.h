#pragma once

#include <cstdint>
#include <span>

namespace vexa_os::facade {

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

// MOUSEINPUT dwFlags.
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventXDown = 0x0080;
inline constexpr std::uint32_t kMouseEventXUp = 0x0100;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;

// KEYBDINPUT dwFlags.
inline constexpr std::uint32_t kKeyEventExtendedKey = 0x1;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x2;
inline constexpr std::uint32_t kKeyEventUnicode = 0x4;
inline constexpr std::uint32_t kKeyEventScanCode = 0x8;

inline constexpr std::uint16_t kVkPause = 0x13;

// GetSystemMetrics indices of the virtual screen (the bounding box of every display).
inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;

// One INPUT record (40 bytes on x64) with the fields this layer fills; time and dwExtraInfo are
// always 0. A mouse record uses dx, dy, mouse_data and flags; a keyboard record vk, scan and
// flags. Unused fields stay 0.
struct Input {
  std::uint32_t type = kInputMouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // the DWORD mouseData, holding signed wheel amounts
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;

  [[nodiscard]] static constexpr Input mouse(std::int32_t dx, std::int32_t dy,
                                             std::int32_t mouse_data, std::uint32_t flags) {
    return Input{.type = kInputMouse, .dx = dx, .dy = dy, .mouse_data = mouse_data, .flags = flags};
  }
  [[nodiscard]] static constexpr Input keyboard(std::uint16_t vk, std::uint16_t scan,
                                                std::uint32_t flags) {
    return Input{.type = kInputKeyboard, .vk = vk, .scan = scan, .flags = flags};
  }
  friend bool operator==(const Input&, const Input&) = default;
};

// Thread: any.
// Synthetic input and the screen metrics it is measured against.
class InputApi {
 public:
  virtual ~InputApi() = default;
  // SendInput with the records in order; the system keeps one call's records together. Answers
  // how many records were inserted.
  virtual std::uint32_t send_input(std::span<const Input> inputs) = 0;
  // GetSystemMetrics; 0 when it fails.
  [[nodiscard]] virtual std::int32_t get_system_metrics(int index) = 0;
};

}  // namespace vexa_os::facade
