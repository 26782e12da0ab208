#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/display_system.h"
#include "vexa_os/facade/input.h"
#include "vexa_os/facade/types.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// The emulated keyboard and mouse. SendInput moves the pointer over the virtual screen (the
// bounding box of the attached displays), presses and releases buttons and keys, and types
// Unicode units; the batches and the typed units are kept for tests, only the newest of them, so
// that a phone driving the PC for days does not grow them without end. The pointer starts at the
// desktop origin.
class InputDevices final : public facade::InputApi {
 public:
  // Records of the newest batches kept (a batch counts as one record at least).
  static constexpr std::size_t kKeptInputs = std::size_t{1} << 16;
  static constexpr std::size_t kKeptTyped = std::size_t{1} << 20;  // UTF-16 units

  // `displays` and `calls` are borrowed and must outlive this object.
  InputDevices(DisplaySystem& displays, CallLog& calls);

  // --- facade::InputApi ---
  std::uint32_t send_input(std::span<const facade::Input> inputs) override;
  [[nodiscard]] std::int32_t get_system_metrics(int index) override;

  // Called after every SendInput call that moved the pointer, with its new position, outside
  // the devices' lock (the duplication shows the pointer there).
  void set_pointer_listener(std::function<void(facade::PointL)> listener);

  // --- looking at the state ---
  // The pointer in desktop pixels.
  [[nodiscard]] facade::PointL pointer() const;
  // Pressed buttons: Left 1, Right 2, Middle 4, X1 8, X2 16.
  [[nodiscard]] std::uint32_t buttons() const;
  // Pressed keys: scan codes with 0xE0 in the high byte for extended keys, or 0x10000 + the
  // virtual key for keys sent by virtual key.
  [[nodiscard]] std::set<std::uint32_t> keys() const;
  // The newest units typed as Unicode (each key-down), at most kKeptTyped.
  [[nodiscard]] std::u16string typed() const;
  // Wheel turns so far, in the records' units.
  [[nodiscard]] std::int64_t vertical_wheel() const;
  [[nodiscard]] std::int64_t horizontal_wheel() const;
  // The newest SendInput calls' records, in call order: as many calls as hold kKeptInputs.
  [[nodiscard]] std::vector<std::vector<facade::Input>> batches() const;
  void clear_batches();

 private:
  void apply_mouse(const facade::Input& input, const facade::RectL& screen);
  void apply_keyboard(const facade::Input& input);
  [[nodiscard]] facade::RectL virtual_screen() const;

  DisplaySystem& displays_;
  CallLog& calls_;
  mutable std::mutex mutex_;
  facade::PointL pointer_;
  std::uint32_t buttons_ = 0;
  std::set<std::uint32_t> keys_;
  std::u16string typed_;
  std::int64_t vertical_wheel_ = 0;
  std::int64_t horizontal_wheel_ = 0;
  std::deque<std::vector<facade::Input>> batches_;
  std::size_t kept_inputs_ = 0;  // in batches_, each batch counting one at least
  std::function<void(facade::PointL)> pointer_listener_;
};

}  // namespace vexa_os::emulated
