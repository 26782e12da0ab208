#pragma once

#include <memory>

#include "vexa_os/facade/dxgi.h"
#include "vexa_os/facade/input.h"
#include "vexa_os/host_platform.h"
#include "windows/input/input_state.h"

namespace vexa_os::windows::input {

// Thread: any; the held keys and buttons live in the shared InputState.
// Turns the phone's pointer, wheel, key and text requests into SendInput batches. The inputs of
// one call go in one SendInput call, so the system keeps them together.
class SendInputInjector final : public InputInjector {
 public:
  // `display` and `input` are borrowed and must outlive the injector.
  SendInputInjector(facade::DisplayApi& display, facade::InputApi& input,
                    std::shared_ptr<InputState> state);

  void pointer_move(std::uint32_t display, float x, float y) override;
  void pointer_button(std::uint32_t display, float x, float y, PointerButton button,
                      bool pressed) override;
  void pointer_wheel(std::uint32_t display, float x, float y, float dx, float dy,
                     bool fine) override;
  bool send_key(std::uint16_t usage, bool pressed) override;
  void type_text(std::string_view text) override;
  void release_all() override;

 private:
  facade::DisplayApi& display_;
  facade::InputApi& input_;
  std::shared_ptr<InputState> state_;
};

}  // namespace vexa_os::windows::input
