#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vexa/base/result.h"
#include "webshell/app.h"

// Test-only reach into the desktop backend, for tests that drive a real window.
namespace webshell {

// Main thread: runs `body` as the body of an async function in the page of window `label` and
// gives its result as JSON text. Fails at once when the window does not exist or `app` is not
// the desktop backend.
void evaluate_for_tests(App& app, std::string_view label, std::string body,
                        std::function<void(vexa::Result<std::string>)> done);

// Main thread: asks to close window `label` as its close button does.
[[nodiscard]] vexa::Status close_window_for_tests(App& app, std::string_view label);

// Main thread: a press or release of mouse `button` (1 left, 2 middle, 3 right) on the
// notification-area icon, as the system reports it.
[[nodiscard]] vexa::Status tray_button_for_tests(App& app, unsigned button, bool pressed);
// Main thread: chooses the item `id` of the icon's menu.
[[nodiscard]] vexa::Status tray_menu_for_tests(App& app, std::string_view id);

// Main thread: writes what the screen shows as a PNG file.
[[nodiscard]] vexa::Status save_screen_for_tests(const std::filesystem::path& file);
// Main thread: the colour the screen shows at (x, y), as 0xRRGGBB.
[[nodiscard]] vexa::Result<std::uint32_t> screen_pixel_for_tests(int x, int y);

}  // namespace webshell
