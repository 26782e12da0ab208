/*
 * Tests SendInputInjector against the emulated PC by inspecting each batch it hands to SendInput.
 * Pointer positions become absolute coordinates in 0..65535 across the virtual screen. Buttons and
 * wheel steps follow that move in the same batch. Keys are translated from HID usages to scan
 * codes. Held keys and buttons are recorded in an InputState that several injectors may share, so
 * release_all on any of them undoes what the others pressed. Most tests call sent() after each
 * action so that the next check sees only the batches from that action.
 */
#include "windows/input/send_input_injector.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa_os/windows/windows_layer.h"
#include "windows/input/pointer.h"

namespace vexa_os::windows::input {
namespace {

using emulated::Call;
using facade::Input;

// Every pointer event whose display is known starts with an absolute move carrying these flags.
constexpr std::uint32_t kMoveFlags = 0xC001;  // MOVE | VIRTUALDESK | ABSOLUTE

Input move(std::int32_t dx, std::int32_t dy) { return Input::mouse(dx, dy, 0, kMoveFlags); }
// Keyboard inputs in these tests carry virtual key 0 and identify the key by its scan code.
Input key(std::uint16_t scan, std::uint32_t flags) { return Input::keyboard(0, scan, flags); }
Input mouse_flags(std::uint32_t flags, std::int32_t data = 0) {
  return Input::mouse(0, 0, data, flags);
}

// One 1920 × 1080 mode at 60 Hz and 96 DPI, also used as the registry mode.
emulated::MonitorSpec monitor(std::uint32_t w, std::uint32_t h) {
  facade::DevMode m;
  m.fields = facade::kDmPelsWidth | facade::kDmPelsHeight | facade::kDmDisplayFrequency;
  m.pels_width = w;
  m.pels_height = h;
  m.display_frequency = 60;
  return {.device_path = u"\\\\?\\DISPLAY#ACR0001#1&1&0&UID9#{x}",
          .modes = {m},
          .registry_mode = m,
          .dpi = 96};
}

class InjectorTest : public ::testing::Test {
 protected:
  using Batches = std::vector<std::vector<Input>>;
  // Returns and then clears the recorded batches, so the expectations of one case do not pick up
  // earlier sends.
  Batches sent() {
    auto b = pc.machine.input().batches();
    pc.machine.input().clear_batches();
    return b;
  }

  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  // Held by shared_ptr so a second injector built on the same state can release what this one
  // pressed.
  std::shared_ptr<InputState> state = std::make_shared<InputState>();
  // Members are initialised in declaration order, so api and state already exist when the injector
  // is built from them.
  SendInputInjector injector{api.display, api.input, state};
};

TEST_F(InjectorTest, PointerNormalisesOverTheVirtualScreen) {
  struct Case {
    float x, y;
    std::int32_t dx, dy;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 32767, 32767},  // trunc(959.5 × 65535 / 1919), trunc(539.5 × 65535 / 1079)
      {0.0f, 0.0f, 0, 0},
      {1.0f, 1.0f, 65535, 65535},  // the last pixel, not the next display
      {-3.0f, 7.0f, 0, 65535},     // clamped to the edges
      {std::numeric_limits<float>::quiet_NaN(), 0.25f, 0, 16383},
  };
  for (const auto& c : cases) {
    injector.pointer_move(1, c.x, c.y);
    // Each move is sent as its own batch of exactly one input.
    EXPECT_EQ(sent(), (Batches{{move(c.dx, c.dy)}})) << c.x << "," << c.y;
  }
  injector.pointer_move(1, 1.0f, 1.0f);
  // The emulated machine places the pointer on the last pixel of the 1920 × 1080 primary display.
  EXPECT_EQ(pc.machine.input().pointer(), (facade::PointL{1919, 1079}));
  injector.pointer_move(1, 0.25f, 0.5f);
  // The converted y for 0.5 lands on row 539, not 540.
  EXPECT_EQ(pc.machine.input().pointer(), (facade::PointL{480, 539}));
}

TEST_F(InjectorTest, DisplayLeftOfThePrimaryNormalisesFromTheVirtualOrigin) {
  // A 1280 × 1024 display at (−1280, 0): the virtual screen is 3200 × 1080 from (−1280, 0).
  pc.machine.displays().add_monitor(0, 20, monitor(1280, 1024));
  pc.machine.displays().activate(0, 20, 1, {-1280, 0});
  // GetSystemMetrics reports the virtual screen's left edge, width and height; the moves below are
  // normalised against these values.
  EXPECT_EQ(api.input.get_system_metrics(76), -1280);
  EXPECT_EQ(api.input.get_system_metrics(78), 3200);
  EXPECT_EQ(api.input.get_system_metrics(79), 1080);

  // Display 2 is the new left-hand monitor and display 1 is the primary, so the three moves cover
  // both displays.
  injector.pointer_move(2, 0.0f, 0.0f);
  injector.pointer_move(2, 1.0f, 1.0f);
  injector.pointer_move(1, 0.0f, 0.0f);
  // px − vx over 3199 and 1079: (0, 0), (1279, 1023), (1280, 0).
  EXPECT_EQ(sent(), (Batches{{move(0, 0)},
                             {move(static_cast<std::int32_t>(1279.0f * 65535.0f / 3199.0f),
                                   static_cast<std::int32_t>(1023.0f * 65535.0f / 1079.0f))},
                             {move(static_cast<std::int32_t>(1280.0f * 65535.0f / 3199.0f), 0)}}));
  // The last move, to the primary's top-left corner, leaves the pointer at virtual (0, 0).
  EXPECT_EQ(pc.machine.input().pointer(), (facade::PointL{0, 0}));
}

TEST_F(InjectorTest, UnknownDisplayMovesNothing) {
  // A display id with no match produces no move at all.
  injector.pointer_move(9, 0.5f, 0.5f);
  EXPECT_TRUE(sent().empty());
  injector.pointer_button(9, 0.5f, 0.5f, PointerButton::Left, true);
  // The button is still sent, only without a preceding move.
  EXPECT_EQ(sent(), (Batches{{mouse_flags(0x0002)}}));
}

TEST_F(InjectorTest, ButtonsGoWithTheirMoveInOneBatch) {
  struct Case {
    PointerButton button;
    bool pressed;
    Input expected;
  };
  const Case cases[] = {
      {PointerButton::Left, true, mouse_flags(0x0002)},
      {PointerButton::Left, false, mouse_flags(0x0004)},
      {PointerButton::Right, true, mouse_flags(0x0008)},
      {PointerButton::Right, false, mouse_flags(0x0010)},
      {PointerButton::Middle, true, mouse_flags(0x0020)},
      {PointerButton::Middle, false, mouse_flags(0x0040)},
      {PointerButton::X1, true, mouse_flags(0x0080, 1)},
      {PointerButton::X1, false, mouse_flags(0x0100, 1)},
      {PointerButton::X2, true, mouse_flags(0x0080, 2)},
      {PointerButton::X2, false, mouse_flags(0x0100, 2)},
  };
  for (const auto& c : cases) {
    injector.pointer_button(1, 0.0f, 0.0f, c.button, c.pressed);
    // Presses and releases map to separate flag bits. X1 and X2 share their flags and are told
    // apart by 1 or 2 in the data field.
    EXPECT_EQ(sent(), (Batches{{move(0, 0), c.expected}})) << to_text(c.button) << c.pressed;
  }
  // Each press in the table is followed by its release, so nothing is left held.
  EXPECT_EQ(state->held_buttons, 0u);
  EXPECT_EQ(pc.machine.input().buttons(), 0u);
}

TEST_F(InjectorTest, WheelAmountsAndOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float dx, dy;
    bool fine;
    std::vector<Input> after_move;
  };
  // The cases fit 120 per coarse step and 3 per fine step, truncated toward zero. Vertical is sent
  // before horizontal, and horizontal takes the negated dx: -0.5 fine becomes 1.5, truncated to 1.
  // A zero axis is skipped. A NaN axis is still sent, as 0. 1e30 saturates to the int32 maximum.
  const std::vector<Case> cases = {
      {0.0f, 1.0f, false, {mouse_flags(0x0800, 120)}},
      {0.0f, -2.0f, true, {mouse_flags(0x0800, -6)}},
      {1.0f, 0.0f, false, {mouse_flags(0x1000, -120)}},
      {-0.5f, 0.5f, true, {mouse_flags(0x0800, 1), mouse_flags(0x1000, 1)}},
      {0.0f, 0.0f, false, {}},
      {nan, 0.0f, false, {mouse_flags(0x1000, 0)}},
      {0.0f, 1e30f, false, {mouse_flags(0x0800, std::numeric_limits<std::int32_t>::max())}},
  };
  for (const auto& c : cases) {
    injector.pointer_wheel(1, 0.0f, 0.0f, c.dx, c.dy, c.fine);
    std::vector<Input> expected = {move(0, 0)};
    expected.insert(expected.end(), c.after_move.begin(), c.after_move.end());
    EXPECT_EQ(sent(), (Batches{expected})) << c.dx << "," << c.dy;
  }
  // On an unknown display the wheel step is still sent, without the move.
  injector.pointer_wheel(7, 0.0f, 0.0f, 0.0f, 1.0f, false);
  EXPECT_EQ(sent(), (Batches{{mouse_flags(0x0800, 120)}}));
}

TEST_F(InjectorTest, KeysGoByScanCode) {
  struct Case {
    std::uint16_t usage;
    bool pressed;
    Input expected;
  };
  // In the expected flags, 0x8 marks a scan-code event, 0x2 a release and 0x1 an extended key.
  // Left GUI and Print Screen are both sent as extended keys.
  const Case cases[] = {
      {0x04, true, key(0x1E, 0x8)},    // A
      {0x04, false, key(0x1E, 0xA)},
      {0x4F, true, key(0x4D, 0x9)},    // Right arrow: extended
      {0x4F, false, key(0x4D, 0xB)},
      {0xE3, true, key(0x5B, 0x9)},    // Left GUI
      {0x46, true, key(0x37, 0x9)},    // Print Screen
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(injector.send_key(c.usage, c.pressed));
    EXPECT_EQ(sent(), (Batches{{c.expected}})) << std::hex << c.usage;
  }
}

TEST_F(InjectorTest, PauseIsNotLeftCtrl) {
  // Pause's scan code 0xE11D cannot be sent as a scan code: its low byte is Left Ctrl's.
  EXPECT_TRUE(injector.send_key(0x48, true));
  EXPECT_TRUE(injector.send_key(0x48, false));
  // Pause goes out as virtual key 0x13 with scan code 0x45 and without the scan-code flag, so only
  // 0 (press) and 2 (release) appear.
  EXPECT_EQ(sent(), (Batches{{Input::keyboard(0x13, 0x45, 0)}, {Input::keyboard(0x13, 0x45, 2)}}));
  EXPECT_TRUE(injector.send_key(0x48, true));
  EXPECT_FALSE(pc.machine.input().keys().contains(0x1D));
  // The emulator records the key by its virtual key rather than as scan code 0x1D.
  EXPECT_TRUE(pc.machine.input().keys().contains(0x10013));
  sent();
  injector.release_all();
  // release_all releases Pause in the same virtual-key form.
  EXPECT_EQ(sent(), (Batches{{Input::keyboard(0x13, 0x45, 2)}}));
  EXPECT_TRUE(pc.machine.input().keys().empty());
}

TEST_F(InjectorTest, UnknownUsageSendsNothingAndKeepsTheState) {
  EXPECT_TRUE(injector.send_key(0x04, true));
  sent();
  // 0x66 and 0x03 have no mapping. send_key returns false for them and leaves held_keys as it was.
  EXPECT_FALSE(injector.send_key(0x66, true));
  EXPECT_FALSE(injector.send_key(0x04 - 1, false));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state->held_keys, (std::vector<std::uint16_t>{0x04}));
}

TEST_F(InjectorTest, HeldKeysKeepPressOrderOnce) {
  injector.send_key(0xE1, true);
  injector.send_key(0x04, true);
  injector.send_key(0xE1, true);
  // A repeated press is not recorded a second time, so the order of first presses is kept.
  EXPECT_EQ(state->held_keys, (std::vector<std::uint16_t>{0xE1, 0x04}));
  injector.send_key(0xE1, false);
  EXPECT_EQ(state->held_keys, (std::vector<std::uint16_t>{0x04}));
  // The four batches are the three presses and the one release.
  EXPECT_EQ(sent().size(), 4u);  // the repeated press is still sent
}

TEST_F(InjectorTest, ReleaseAllFromAnotherInjectorUndoesEverything) {
  SendInputInjector other{api.display, api.input, state};
  injector.send_key(0xE1, true);  // Left Shift
  injector.send_key(0x04, true);  // A
  injector.send_key(0x52, true);  // Up arrow
  for (auto b : {PointerButton::X2, PointerButton::Middle, PointerButton::Left,
                 PointerButton::X1, PointerButton::Right}) {
    injector.pointer_button(1, 0.5f, 0.5f, b, true);
  }
  // The emulated machine holds all five buttons, one bit each.
  EXPECT_EQ(pc.machine.input().buttons(), 31u);
  sent();

  other.release_all();
  // Keys are released in reverse press order: Up, A, then Shift. Buttons follow in the fixed order
  // Left, Right, Middle, X1, X2, whatever order they were pressed in. Each release is its own
  // batch, with no move.
  EXPECT_EQ(sent(), (Batches{{key(0x48, 0xB)},
                             {key(0x1E, 0xA)},
                             {key(0x2A, 0xA)},
                             {mouse_flags(0x0004)},
                             {mouse_flags(0x0010)},
                             {mouse_flags(0x0040)},
                             {mouse_flags(0x0100, 1)},
                             {mouse_flags(0x0100, 2)}}));
  EXPECT_TRUE(state->held_keys.empty());
  EXPECT_EQ(state->held_buttons, 0u);
  EXPECT_TRUE(pc.machine.input().keys().empty());
  EXPECT_EQ(pc.machine.input().buttons(), 0u);

  other.release_all();
  // The shared state is already empty, so a second release_all sends nothing.
  EXPECT_TRUE(sent().empty());
}

TEST_F(InjectorTest, TypeTextSendsUtf16UnitsInOneBatch) {
  injector.type_text("a\xF0\x9F\x98\x80");  // "a😀": one unit, then a surrogate pair
  // Each UTF-16 unit is sent as a press with flag 4 and a release with flag 6, all in one batch.
  // The emoji therefore takes two surrogate pairs of events.
  EXPECT_EQ(sent(), (Batches{{key(u'a', 4), key(u'a', 6), key(0xD83D, 4), key(0xD83D, 6),
                              key(0xDE00, 4), key(0xDE00, 6)}}));
  EXPECT_EQ(pc.machine.input().typed(), u"a\U0001F600");
  // Typed text never enters the held-key state.
  EXPECT_TRUE(state->held_keys.empty());
}

TEST_F(InjectorTest, FailedSendInputIsNotReported) {
  pc.machine.calls().fail(Call::SendInput);
  injector.send_key(0x04, true);
  // The key is recorded as held even though SendInput failed and the machine saw no key.
  EXPECT_EQ(state->held_keys, (std::vector<std::uint16_t>{0x04}));
  EXPECT_TRUE(pc.machine.input().keys().empty());
}

TEST_F(InjectorTest, InjectorsOfOneHostPlatformShareTheirHeldKeys) {
  WindowsLayer layer(api, WindowsLayer::Options{.vda_keep_alive = false});
  auto platform = layer.prepare_host_process();
  auto first = platform->input();
  auto second = platform->input();
  EXPECT_TRUE(first->send_key(0x04, true));
  first->pointer_button(1, 0.5f, 0.5f, PointerButton::Right, true);
  sent();
  second->release_all();
  // Both injectors come from one platform object and share its state, so the second one releases
  // the key and button the first one pressed.
  EXPECT_EQ(sent(), (Batches{{key(0x1E, 0xA)}, {mouse_flags(0x0010)}}));
  // Another platform object has a state of its own.
  auto other = layer.prepare_host_process()->input();
  EXPECT_TRUE(first->send_key(0x05, true));
  sent();
  other->release_all();
  // The other platform's state knows nothing of key 0x05, so its release_all sends nothing.
  EXPECT_TRUE(sent().empty());
}

// The conversion that the pointer and wheel cases rely on: it truncates toward zero, saturates at
// the int32 limits and maps NaN to 0.
TEST(TruncateToI32, SaturatesAndMapsNanToZero) {
  EXPECT_EQ(truncate_to_i32(2.9f), 2);
  EXPECT_EQ(truncate_to_i32(-2.9f), -2);
  EXPECT_EQ(truncate_to_i32(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(truncate_to_i32(-3e9f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(truncate_to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace vexa_os::windows::input
