/*
 * Checks set_compact and quit against a fake main window opened at full size, 1200x780 with a
 * 940x640 minimum. Compact applies the configured compact minimum and size, and full applies the
 * wide ones; both also centre the window. centred() counts centring calls, so repeats show up.
 * With no configuration or no window, nothing changes and the reply is still "null".
 */
#include "commands/shell_commands.h"

#include <utility>

#include <gtest/gtest.h>

#include "core/windows.h"
#include "webshell/fake_app.h"

namespace vexaro::commands {
namespace {

using Size = std::pair<double, double>;

class ShellCommands : public ::testing::Test {
 protected:
  // Opens the window already at full size, so a change away from it shows.
  ShellCommands() {
    webshell::WindowConfig full = main_window_config();
    full.width = 1200;
    full.height = 780;
    full.min_width = 940;
    full.min_height = 640;
    (void)app_.create_window(full);
  }
  [[nodiscard]] Size min_size() const {
    const auto w = *app_.window("main");
    return {w.min_width, w.min_height};
  }
  [[nodiscard]] Size size() const {
    const auto w = *app_.window("main");
    return {w.width, w.height};
  }
  // A counter of how many times the window was centred, not a yes or no.
  [[nodiscard]] int centred() const { return app_.window("main")->centred; }

  webshell::FakeApp app_;
};

// Compact: minimum 400x540, size 440x600, one centring. Full: minimum 940x640, size 1200x780, and
// a second centring.
TEST_F(ShellCommands, CompactUsesTheConfiguredSizesAndFullTheWideOnes) {
  EXPECT_EQ(*set_compact(app_, main_window_config(), true), "null");
  EXPECT_EQ(min_size(), Size(400, 540));
  EXPECT_EQ(size(), Size(440, 600));
  EXPECT_EQ(centred(), 1);

  EXPECT_EQ(*set_compact(app_, main_window_config(), false), "null");
  EXPECT_EQ(min_size(), Size(940, 640));
  EXPECT_EQ(size(), Size(1200, 780));
  EXPECT_EQ(centred(), 2);
}

// A manual resize to 500x700 is undone by the repeated compact call, which centres again.
TEST_F(ShellCommands, CompactTwiceResizesAndCentresBothTimes) {
  (void)set_compact(app_, main_window_config(), true);
  app_.set_window_size("main", 500, 700).value();
  EXPECT_EQ(*set_compact(app_, main_window_config(), true), "null");
  EXPECT_EQ(size(), Size(440, 600));
  EXPECT_EQ(centred(), 2);
}

// Without a minimum width, that axis falls back to the compact width 440 while the height minimum
// stays 540; without a minimum height, the height uses 600.
TEST_F(ShellCommands, AMissingMinimumFallsBackToTheSizeOnItsOwnAxis) {
  webshell::WindowConfig config = main_window_config();
  config.min_width.reset();
  (void)set_compact(app_, config, true);
  EXPECT_EQ(min_size(), Size(440, 540));

  config = main_window_config();
  config.min_height.reset();
  (void)set_compact(app_, config, true);
  EXPECT_EQ(min_size(), Size(400, 600));
}

// A missing configuration leaves the window as it was and uncentred; a destroyed window is not
// recreated.
TEST_F(ShellCommands, WithoutTheWindowOrItsConfigurationNothingChanges) {
  EXPECT_EQ(*set_compact(app_, std::nullopt, true), "null");
  EXPECT_EQ(size(), Size(1200, 780));
  EXPECT_EQ(centred(), 0);

  app_.destroy_window("main");
  EXPECT_EQ(*set_compact(app_, main_window_config(), true), "null");
  EXPECT_FALSE(app_.window("main"));
}

// The exit code is unset before quit and 0 after, and quit still replies "null".
TEST_F(ShellCommands, QuitAsksForExitCodeZeroAndStillReplies) {
  EXPECT_FALSE(app_.exit_code());
  EXPECT_EQ(*quit(app_), "null");
  EXPECT_EQ(app_.exit_code(), 0);
}

}  // namespace
}  // namespace vexaro::commands
